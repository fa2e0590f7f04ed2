// The page's lanes and owners: the third command is refused at once, the fifth read waits for
// a credit, the 33rd waiter is refused, an aborted waiter never runs, and owners coalesce wakes.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {COMMAND_BUSY, REQUEST_BUSY, RequestBudget} from '../../ui/assets/request-budget.js';
import {RequestWork} from '../../ui/assets/request-work.js';

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('a third concurrent command fails at once; the two running keep their credits', () => {
  const budget = new RequestBudget();
  const first = budget.enter('command');
  const second = budget.enter('command');
  assert.equal(typeof first, 'function');
  assert.equal(typeof second, 'function');
  assert.throws(() => budget.enter('command'), {message: COMMAND_BUSY});
  assert.equal(budget.granted('command'), 2);
  assert.equal(budget.waiting, 0);
  first();
  first();  // idempotent
  assert.equal(budget.granted('command'), 1);
  assert.equal(typeof budget.enter('command'), 'function');
});

test('a fifth read waits and starts when one of the four ends', async () => {
  const budget = new RequestBudget();
  const releases = [1, 2, 3, 4].map(() => budget.enter('read'));
  const fifth = budget.enter('read');
  assert.ok(fifth instanceof Promise);
  let started = false;
  fifth.then(() => {
    started = true;
  });
  await settle();
  assert.equal(started, false);
  releases[2]();
  await settle();
  assert.equal(started, true);
  assert.equal(budget.granted('read'), 4);
  // Other lanes are not held back by the full read lane.
  assert.equal(typeof budget.enter('state'), 'function');
});

test('the 33rd waiting admission fails; an aborted waiter is removed and never runs', async () => {
  const budget = new RequestBudget();
  for (let i = 0; i < 4; i += 1) budget.enter('read');
  const controllers = [];
  const waiters = [];
  for (let i = 0; i < 32; i += 1) {
    const controller = new AbortController();
    controllers.push(controller);
    const waiter = budget.enter('read', controller.signal);
    waiter.catch(() => {});
    waiters.push(waiter);
  }
  assert.throws(() => budget.enter('read'), {message: REQUEST_BUSY});
  controllers[0].abort();
  await assert.rejects(waiters[0], {name: 'AbortError', message: 'Request cancelled'});
  assert.equal(budget.waiting, 31);
  const again = budget.enter('media');
  assert.equal(typeof again, 'function');
  const aborted = new AbortController();
  aborted.abort();
  assert.throws(() => budget.enter('read', aborted.signal), {name: 'AbortError'});
});

test('owners run once per coalesced wake, again when woken while running, never after stop',
    async () => {
      const runs = [];
      let release;
      const work = new RequestWork();
      work.add('events', async () => {
        runs.push('events');
        if (runs.length === 1) await new Promise((resolve) => {
          release = resolve;
        });
      });
      assert.throws(() => work.add('events', () => {}), {message: 'Duplicate request owner'});
      work.wake('events');
      work.wake('events');
      await settle();
      assert.deepEqual(runs, ['events']);
      work.wake('events');
      work.wake('events');
      release();
      await settle();
      await settle();
      assert.deepEqual(runs, ['events', 'events']);
      work.stop();
      work.wake('events');
      await settle();
      assert.equal(runs.length, 2);
    });

test('an owner failure reaches the failed callback unless stopped', async () => {
  const failures = [];
  const work = new RequestWork((name, error) => failures.push([name, error.message]));
  work.add('config', async () => {
    throw new Error('boom');
  });
  work.wake('config');
  await settle();
  assert.deepEqual(failures, [['config', 'boom']]);
});

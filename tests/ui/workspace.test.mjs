// Workspace navigation of the standalone monitor: fragments, the viewer's redirect away from
// sources (the history entry replaced, not added), and role labels.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {Workspaces, workspaceFromHash} from '../../ui/assets/workspace.js';

class FakeElement {
  children = [];
  attributes = new Map();
  dataset = {};
  hidden = false;
  textContent = '';
  append(...nodes) {
    this.children.push(...nodes);
  }
  replaceChildren() {
    this.children = [];
  }
  setAttribute(name, value) {
    this.attributes.set(name, value);
  }
  removeAttribute(name) {
    this.attributes.delete(name);
  }
  addEventListener() {}
}

globalThis.document = {createElement: () => new FakeElement()};

function workspaces(role, hash) {
  const history = [];
  const location = {hash};
  const record = (kind) => (state, title, url) => {
    history.push([kind, url]);
    location.hash = url;
  };
  const selected = [];
  const view = new Workspaces(new FakeElement(), {role, standalone: true,
    onSelect: (id, notice) => selected.push([id, notice]), location,
    history: {pushState: record('push'), replaceState: record('replace')}, storage: null});
  for (const id of ['monitor', 'recordings', 'sources', 'clocks', 'incidents', 'system']) {
    view.add(id, [new FakeElement()]);
  }
  return {view, history, selected, location};
}

test('fragments name focused views and workspaces; anything else is the monitor', () => {
  assert.deepEqual(workspaceFromHash('#/monitor-app/system'), {id: 'system', focus: 'monitor-app'});
  assert.deepEqual(workspaceFromHash('#monitor-app'), {id: 'monitor', focus: 'monitor-app'});
  assert.deepEqual(workspaceFromHash('#/recorder'), {id: 'recordings', focus: 'recorder'});
  assert.deepEqual(workspaceFromHash('#/bridge'), {id: 'bridge', focus: null});
  assert.deepEqual(workspaceFromHash('#/nonsense'), {id: 'monitor', focus: null});
  assert.deepEqual(workspaceFromHash(''), {id: 'monitor', focus: null});
});

test('a viewer opening sources lands on system; the history entry is replaced', () => {
  const {view, history, selected} = workspaces('viewer', '#/monitor-app/sources');
  view.restore();
  assert.deepEqual(history, [['replace', '#/monitor-app/system']]);
  assert.deepEqual(selected.at(-1), ['system', 'Sources require Administrator access. Showing ' +
      'node status; no configuration was changed.']);
  assert.equal(view.label('system'), 'Node status');
});

test('moves add history entries; workspaces outside the monitor become system', () => {
  const {view, history, selected} = workspaces('admin', '#/monitor-app');
  view.restore();
  view.select('incidents');
  assert.deepEqual(history.at(-1), ['push', '#/monitor-app/incidents']);
  view.select('bridge');
  assert.deepEqual(history.at(-1), ['replace', '#/monitor-app/system']);
  assert.equal(selected.at(-1)[0], 'system');
  assert.equal(view.label('system'), 'Monitor setup');
});

test('with a role set lacking the monitor role, the monitor is unavailable', () => {
  const {view, selected} = workspaces('admin', '#/monitor-app');
  const role = (id, active) => ({id, label: id, implemented: true, active, desired: active,
    selectable: true, reason: null});
  view.updateRoles({revision: '2', roles: [role('monitor_analyzer', false),
    role('recorder_logger', true), role('gateway', false)]});
  view.select('monitor');
  assert.deepEqual(selected.at(-1), ['system',
    'Monitor is unavailable. Showing Monitor setup; nothing was activated.']);
  // A lower revision changes nothing.
  view.updateRoles({revision: '1', roles: [role('monitor_analyzer', true),
    role('recorder_logger', true), role('gateway', false)]});
  view.select('monitor');
  assert.equal(selected.at(-1)[0], 'system');
});

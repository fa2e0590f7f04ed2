// Background read owners: one task per owner name, run on the next microtask after a wake, at
// most one run at a time per owner, and one coalesced re-run when the owner was woken while it
// ran. Wakes come from user actions, invalidations and request completions, never from a clock.
export class RequestWork {
  #owners = new Map();
  #stopped = false;

  constructor(failed = () => {}) {
    this.failed = failed;
  }

  get stopped() {
    return this.#stopped;
  }

  add(name, run) {
    if (this.#owners.has(name)) throw new Error('Duplicate request owner');
    this.#owners.set(name, {run, running: false, dirty: false, queued: false});
  }

  has(name) {
    return this.#owners.has(name);
  }

  start() {
    this.#stopped = false;
  }

  wake(name) {
    const owner = this.#owners.get(name);
    if (owner === undefined) return;
    owner.dirty = true;
    if (owner.running || owner.queued) return;
    owner.queued = true;
    queueMicrotask(() => this.#step(name, owner));
  }

  wakeAll() {
    for (const name of this.#owners.keys()) this.wake(name);
  }

  stop() {
    this.#stopped = true;
    for (const owner of this.#owners.values()) owner.dirty = false;
  }

  async #step(name, owner) {
    owner.queued = false;
    if (this.#stopped || !owner.dirty) return;
    owner.dirty = false;
    owner.running = true;
    try {
      await owner.run();
    } catch (error) {
      if (!this.#stopped) this.failed(name, error);
    } finally {
      owner.running = false;
    }
    if (owner.dirty && !this.#stopped) {
      owner.dirty = false;
      this.wake(name);
    }
  }
}

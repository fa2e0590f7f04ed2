// The page's one admission budget: credits per lane, so that a slow catalogue read or an export
// never holds back commands or telemetry. At most eleven credits are out at once and at most 32
// admissions wait. A credit is released only when its request really finished; a released credit
// goes straight to the oldest waiter of its lane. No timers, no retries.
export const LANE_LIMITS = Object.freeze({
  read: 4,
  command: 2,
  media: 2,
  state: 1,
  stream: 1,
  'router-stream': 1,
});

export const MAX_WAITING = 32;

export const COMMAND_BUSY =
    'Monitor command capacity is busy. Retry explicitly after pending work settles.';
export const REQUEST_BUSY =
    'Monitor request capacity is busy. Retry explicitly after pending work settles.';

export function abortError() {
  return new DOMException('Request cancelled', 'AbortError');
}

export class RequestBudget {
  #granted = new Map(Object.keys(LANE_LIMITS).map((lane) => [lane, 0]));
  #waiting = [];

  granted(lane) {
    return this.#granted.get(lane) ?? 0;
  }

  get waiting() {
    return this.#waiting.length;
  }

  // A release function at once when the lane has room, else a promise of one.
  enter(lane, signal) {
    if (!(lane in LANE_LIMITS)) throw new Error('Unknown request lane');
    if (signal?.aborted) throw abortError();
    if (this.granted(lane) < LANE_LIMITS[lane]) return this.#grant(lane);
    if (lane === 'command') throw new Error(COMMAND_BUSY);
    if (this.#waiting.length >= MAX_WAITING) throw new Error(REQUEST_BUSY);
    return new Promise((resolve, reject) => {
      const waiter = {lane, resolve, reject, signal, onAbort: null};
      if (signal) {
        waiter.onAbort = () => {
          const at = this.#waiting.indexOf(waiter);
          if (at >= 0) this.#waiting.splice(at, 1);
          reject(abortError());
        };
        signal.addEventListener('abort', waiter.onAbort, {once: true});
      }
      this.#waiting.push(waiter);
    });
  }

  #grant(lane) {
    this.#granted.set(lane, this.granted(lane) + 1);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.#handOver(lane);
    };
  }

  // The credit passes to the oldest waiter of the lane, else returns to the lane.
  #handOver(lane) {
    const at = this.#waiting.findIndex((waiter) => waiter.lane === lane);
    this.#granted.set(lane, this.granted(lane) - 1);
    if (at < 0) return;
    const [waiter] = this.#waiting.splice(at, 1);
    if (waiter.signal && waiter.onAbort) waiter.signal.removeEventListener('abort', waiter.onAbort);
    waiter.resolve(this.#grant(lane));
  }
}

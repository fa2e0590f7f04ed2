// The shared client of the operator API: one GET at a time, bearer token or no-login mode,
// no credentials, no caching, no redirects, no referrer, and a 1500 ms limit per request.
const REQUEST_TIMEOUT_MS = 1500;
const ACCESS_PATH = '/api/v1/access';
const MAX_TOKEN_LENGTH = 4096;

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

export class ApiClient {
  #fetch;
  #token = null;
  #noLogin = false;
  #controllers = new Set();
  #queue = Promise.resolve();

  constructor(fetchFn) {
    this.#fetch = fetchFn;
  }

  useNoLogin() {
    this.#token = null;
    this.#noLogin = true;
  }

  setToken(token) {
    this.#token = null;
    if (typeof token !== 'string' || token.length === 0 || token.length > MAX_TOKEN_LENGTH ||
        /\s/.test(token)) {
      throw new ApiError(0, 'invalid bearer token');
    }
    this.#token = token;
  }

  clear() {
    this.#token = null;
    this.#noLogin = false;
    for (const controller of this.#controllers) controller.abort();
    this.#controllers.clear();
  }

  // Requests run one after another; the token is read when a request starts, so a request
  // queued before clear() is refused rather than sent with a forgotten token.
  request(path) {
    const run = () => this.#send(path);
    const result = this.#queue.then(run, run);
    this.#queue = result.catch(() => undefined);
    return result;
  }

  async #send(path) {
    if (!this.#noLogin && this.#token === null && path !== ACCESS_PATH) {
      throw new ApiError(401, 'authentication required');
    }
    const controller = new AbortController();
    this.#controllers.add(controller);
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    const headers = {Accept: 'application/json'};
    if (this.#token !== null) headers.Authorization = `Bearer ${this.#token}`;
    try {
      const response = await this.#fetch(path, {
        method: 'GET',
        headers,
        credentials: 'omit',
        cache: 'no-store',
        redirect: 'error',
        referrerPolicy: 'no-referrer',
        signal: controller.signal,
      });
      if (response.status < 200 || response.status > 299) {
        throw new ApiError(response.status, `request failed with status ${response.status}`);
      }
      return await response.json();
    } finally {
      clearTimeout(timer);
      this.#controllers.delete(controller);
    }
  }
}

// The desktop shell as a test sees it: every invoke recorded, each command
// answered by a handler the test sets (unknown commands reject as the real
// dispatcher does), and events delivered on demand.
import { setBridge, type Bridge } from "@ui/ipc/bridge";

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements Bridge {
  readonly calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(p: unknown) => void>>();
  /** The shell's window operations and notices; absent unless a test sets them. */
  window?: (op: string, args?: Record<string, unknown>) => Promise<unknown>;
  notices?: () => Promise<unknown>;

  constructor() {
    setBridge(this);
  }

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  invoke(name: string, args: unknown): Promise<unknown> {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ name, args: a });
    const h = this.handlers.get(name);
    if (!h) return Promise.reject(`Command ${name} not found`);
    try {
      return Promise.resolve(h(a));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, cb: (p: unknown) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(cb);
    return () => this.listeners.get(event)?.delete(cb);
  }

  emit(): Promise<unknown> {
    return Promise.resolve(null);
  }

  /** Delivers an event as the shell does ("chat-stream-chunk" → "tallowmere://chat-stream-chunk"). */
  fire(event: string, payload: unknown): void {
    for (const cb of Array.from(this.listeners.get(`tallowmere://${event}`) ?? [])) cb(payload);
  }

  called(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }
}

/** A promise the test resolves or rejects when it chooses. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

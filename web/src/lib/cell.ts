// A value that components subscribe to. Each component reads only the cells
// it shows, so a change re-renders those components and nothing else: a
// streamed chunk touches its own message, never the thread list or the
// composer (whose draft and focus must survive).
import { useLayoutEffect, useState } from "preact/hooks";

export class Cell<T> {
  private listeners = new Set<(value: T) => void>();
  constructor(private current: T) {}

  get(): T {
    return this.current;
  }

  set(value: T): void {
    if (Object.is(value, this.current)) return;
    this.current = value;
    for (const l of Array.from(this.listeners)) l(value);
  }

  update(fn: (value: T) => T): void {
    this.set(fn(this.current));
  }

  subscribe(listener: (value: T) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

// The subscription is made as the component is committed, not after the
// next frame as a plain effect would, and a change that came between the
// render and the subscription re-renders at once: a command answered in that
// window (a busy machine delays frames) would otherwise leave the component
// showing the old value until something else changed it.
export function useCell<T>(cell: Cell<T>): T {
  const [, force] = useState(0);
  const rendered = cell.get();
  useLayoutEffect(() => {
    const off = cell.subscribe(() => force((n) => n + 1));
    if (!Object.is(cell.get(), rendered)) force((n) => n + 1);
    return off;
  }, [cell]);
  return rendered;
}

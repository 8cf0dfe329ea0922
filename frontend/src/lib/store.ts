// A small observable state holder for the controllers behind the views, and its hook.
import { useEffect, useState } from "preact/hooks";

export class Store<S extends object> {
  #state: S;
  #subs = new Set<(s: S) => void>();
  constructor(initial: S) {
    this.#state = initial;
  }
  get state(): S {
    return this.#state;
  }
  set(patch: Partial<S> | ((s: S) => Partial<S>)): void {
    const p = typeof patch === "function" ? patch(this.#state) : patch;
    this.#state = { ...this.#state, ...p };
    for (const fn of this.#subs) fn(this.#state);
  }
  subscribe(fn: (s: S) => void): () => void {
    this.#subs.add(fn);
    return () => this.#subs.delete(fn);
  }
}

export function useStore<S extends object>(store: Store<S>): S {
  const [state, setState] = useState(store.state);
  useEffect(() => {
    setState(store.state);
    return store.subscribe(setState);
  }, [store]);
  return state;
}

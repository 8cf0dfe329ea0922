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

/** One part of a store's state: the view renders again only when that part changes. */
export function useStorePart<S extends object, T>(store: Store<S>, part: (s: S) => T): T {
  const [value, setValue] = useState<{ v: T }>(() => ({ v: part(store.state) }));
  useEffect(() => {
    const take = (s: S) => {
      const v = part(s);
      setValue((old) => (Object.is(old.v, v) ? old : { v }));
    };
    take(store.state);
    return store.subscribe(take);
  }, [store]);
  return value.v;
}

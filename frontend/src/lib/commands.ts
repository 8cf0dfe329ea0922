// The one typed client of the core's 72 commands: each name with its argument keys and its answer,
// made at build time from the core's own command table (src/lib/generated/commands.ts, written by
// scripts/gen-commands.mjs from `quorvan-invoke --describe`). Every call resolves with the answer or
// rejects with the command's error text (a string); views show that text as it comes.
import { invoke } from "./bridge";
import type { CommandMap } from "./generated/commands";

export type { CommandMap } from "./generated/commands";
export { COMMAND_NAMES, COMMAND_RUNS } from "./generated/commands";

type None = Record<string, never>;

export type CommandName = keyof CommandMap;
export type ArgsOf<K extends CommandName> = CommandMap[K][0];
export type AnswerOf<K extends CommandName> = CommandMap[K][1];

/** The transport, replaceable in tests. */
export type Transport = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
let transport: Transport = (cmd, args) => invoke(cmd, args);
export function setTransport(t: Transport | null): void {
  transport = t ?? ((cmd, args) => invoke(cmd, args));
}

type CallArgs<K extends CommandName> = ArgsOf<K> extends None ? [] : [ArgsOf<K>];

/** Calls one command. */
export function call<K extends CommandName>(name: K, ...args: CallArgs<K>): Promise<AnswerOf<K>> {
  return transport(name, (args[0] ?? {}) as Record<string, unknown>) as Promise<AnswerOf<K>>;
}

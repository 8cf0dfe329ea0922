// Writes the page's typed client of the core's commands and events from the command table's own
// description (`quorvan-invoke --describe`), so that command names, argument keys and event names are
// written once, in the C++ table, and the page's records are checked against the C++ field tables at
// build time.
//
//   node scripts/gen-commands.mjs DESCRIPTION.json PAGE-TYPES.ts OUT.ts
//
// The records the C++ side describes come out as `Wire<Name>` interfaces. The commands' arguments and
// answers name the page's own record of that name (PAGE-TYPES.ts) where it has one, the wire one
// otherwise; for each record both have, the type checker sees that both have the same keys.
import { readFileSync, writeFileSync, mkdirSync, renameSync } from "node:fs";
import { dirname, relative } from "node:path";

const [, , input, pageTypes, output] = process.argv;
if (!input || !pageTypes || !output) {
  console.error("usage: gen-commands.mjs DESCRIPTION.json PAGE-TYPES.ts OUT.ts");
  process.exit(2);
}
const description = JSON.parse(readFileSync(input, "utf8"));
const pageNames = new Set([...readFileSync(pageTypes, "utf8").matchAll(/export (?:interface|type) (\w+)/g)].map((m) => m[1]));
const records = Object.keys(description.types);

const rename = (text, to) => text.replace(/\b[A-Z][A-Za-z0-9]*\b/g, (name) => (records.includes(name) ? to(name) : name));
const wire = (text) => rename(text, (name) => `Wire${name}`);
const forPage = (text) => rename(text, (name) => (pageNames.has(name) ? `Page.${name}` : `Wire${name}`));

let pageImport = relative(dirname(output), pageTypes).replace(/\.ts$/, "");
if (!pageImport.startsWith(".")) pageImport = "./" + pageImport;

const lines = [
  "// Made at build time from the core's command table (quorvan-invoke --describe): do not edit.",
  `import type * as Page from ${JSON.stringify(pageImport)};`,
  "",
  "// The records as the core's field tables describe them.",
];
for (const [name, body] of Object.entries(description.types)) {
  lines.push(`export interface Wire${name} ${wire(body)}`, "");
}
lines.push("type None = Record<string, never>;", "");
lines.push("/** Name → [arguments, answer]. Optional keys may be left out or sent as null. */");
lines.push("export interface CommandMap {");
for (const c of description.commands) {
  const args = c.args.length
    ? `{ ${c.args.map((a) => `${a.key}${a.optional ? "?" : ""}: ${forPage(a.type)};`).join(" ")} }`
    : "None";
  lines.push(`  ${c.name}: [${args}, ${forPage(c.answer)}];`);
}
lines.push("}", "");
lines.push("/** Every command name, in the order the core registers them. */");
lines.push("export const COMMAND_NAMES = [");
for (const c of description.commands) lines.push(`  ${JSON.stringify(c.name)},`);
lines.push("] as const;", "");
lines.push("/** Where each command runs in the core: on the main thread or as a task. */");
lines.push('export const COMMAND_RUNS: Record<keyof CommandMap, "main" | "task"> = {');
for (const c of description.commands) lines.push(`  ${c.name}: ${JSON.stringify(c.runs)},`);
lines.push("};", "");
lines.push("/** The events the core sends to the pages: name → payload (null: none). */");
lines.push("export interface CoreEventMap {");
for (const e of description.events) lines.push(`  ${JSON.stringify(e.name)}: ${forPage(e.payload)};`);
lines.push("}", "");
lines.push("/** Every event of the core, in the order the core registers them. */");
lines.push("export const CORE_EVENT_NAMES = [");
for (const e of description.events) lines.push(`  ${JSON.stringify(e.name)},`);
lines.push("] as const;", "");
lines.push("// The page's records have the keys of the core's (an index signature of the page's aside).");
lines.push("type KnownKeys<T> = keyof { [K in keyof T as string extends K ? never : K]: T[K] };");
lines.push("type SameKeys<A, B> = [Exclude<KnownKeys<A>, KnownKeys<B>>, Exclude<KnownKeys<B>, KnownKeys<A>>] extends [never, never] ? true : [Exclude<KnownKeys<A>, KnownKeys<B>>, Exclude<KnownKeys<B>, KnownKeys<A>>];");
lines.push("export type RecordKeysAgree = {");
for (const name of records.filter((n) => pageNames.has(n))) {
  lines.push(`  ${name}: SameKeys<Page.${name}, Wire${name}>;`);
}
lines.push("};");
lines.push("export const recordKeysAgree: { [K in keyof RecordKeysAgree]: true } = {");
for (const name of records.filter((n) => pageNames.has(n))) lines.push(`  ${name}: true as RecordKeysAgree[${JSON.stringify(name)}],`);
lines.push("};", "");

mkdirSync(dirname(output), { recursive: true });
const text = lines.join("\n");
let previous = null;
try {
  previous = readFileSync(output, "utf8");
} catch {}
// Unchanged text keeps its time, so that the page is not rebuilt for nothing.
if (previous !== text) {
  writeFileSync(output + ".tmp", text);
  renameSync(output + ".tmp", output);
}

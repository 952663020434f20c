// Makes both sides' names from the page contract (core/page_contract.json): the page's TypeScript
// types and the native side's C++ header. A file is written only when its text changes, so a
// build that re-runs this rebuilds nothing.
//
//   node cmake/page_contract.mjs <declaration.json> [--ts <out.ts>] [--cpp <out.h>]
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

const BASICS = new Set(["text", "boolean", "number", "null", "any"]);

function fail(message) {
  console.error(`page contract: ${message}`);
  process.exit(1);
}

// Every type of the declaration is one the page and the tests know how to read.
function checkType(type, where, words) {
  if (typeof type === "string") {
    if (!BASICS.has(type)) fail(`${where}: unknown type "${type}"`);
    return;
  }
  if (!type || typeof type !== "object" || Array.isArray(type)) fail(`${where}: a type is a name or an object`);
  const keys = Object.keys(type);
  const allowed = (...names) => {
    for (const k of keys) if (!names.includes(k)) fail(`${where}: "${k}" does not belong in this type`);
  };
  if ("const" in type) {
    allowed("const");
    if (!["string", "boolean", "number"].includes(typeof type.const)) fail(`${where}: a const is a text, boolean or number`);
  } else if ("word" in type) {
    allowed("word", "or_empty");
    if (!(type.word in words)) fail(`${where}: no word list "${type.word}"`);
  } else if ("array" in type) {
    allowed("array");
    checkType(type.array, `${where}[]`, words);
  } else if ("object" in type) {
    allowed("object", "optional");
    const required = type.object;
    const optional = type.optional ?? {};
    for (const [k, t] of Object.entries(required)) checkType(t, `${where}.${k}`, words);
    for (const [k, t] of Object.entries(optional)) {
      if (k in required) fail(`${where}.${k}: both required and optional`);
      checkType(t, `${where}.${k}?`, words);
    }
  } else if ("one_of" in type) {
    allowed("one_of");
    if (!Array.isArray(type.one_of) || type.one_of.length < 2) fail(`${where}: one_of needs two types or more`);
    type.one_of.forEach((t, i) => checkType(t, `${where}|${i}`, words));
  } else {
    fail(`${where}: unknown type ${JSON.stringify(type)}`);
  }
}

function load(path) {
  let decl;
  try {
    decl = JSON.parse(readFileSync(path, "utf8"));
  } catch (e) {
    fail(`${path}: ${e.message}`);
  }
  const { words, commands, events } = decl;
  for (const [name, list] of Object.entries(words)) {
    if (!Array.isArray(list.values) || list.values.some((v) => typeof v !== "string")) fail(`word list ${name}: values are texts`);
    if (new Set(list.values).size !== list.values.length) fail(`word list ${name}: a value twice`);
  }
  for (const [name, c] of Object.entries(commands)) {
    if (!/^[a-z][a-z_]*$/.test(name)) fail(`command ${name}: names are lower case with underscores`);
    for (const [arg, t] of Object.entries(c.args)) checkType(t, `${name}(${arg})`, words);
    checkType(c.reply, `${name} reply`, words);
  }
  for (const [name, e] of Object.entries(events)) {
    if (!/^velto-[a-z-]+$/.test(name)) fail(`event ${name}: names are lower case with hyphens and the velto- prefix`);
    checkType(e.payload, name, words);
  }
  return decl;
}

const pascal = (name) => name.replace(/(^|_)([a-z])/g, (_, __, c) => c.toUpperCase());
const docComment = (doc, indent = "") => (doc ? `${indent}/** ${doc.replaceAll("*/", "* /")} */\n` : "");

function tsType(type, decl) {
  if (typeof type === "string") return { text: "string", boolean: "boolean", number: "number", null: "null", any: "unknown" }[type];
  if ("const" in type) return JSON.stringify(type.const);
  if ("word" in type) return type.or_empty ? `${pascal(type.word)} | ""` : pascal(type.word);
  if ("array" in type) return `Array<${tsType(type.array, decl)}>`;
  if ("one_of" in type) return type.one_of.map((t) => tsType(t, decl)).join(" | ");
  const members = [
    ...Object.entries(type.object).map(([k, t]) => `${JSON.stringify(k)}: ${tsType(t, decl)}`),
    ...Object.entries(type.optional ?? {}).map(([k, t]) => `${JSON.stringify(k)}?: ${tsType(t, decl)}`),
  ];
  return members.length ? `{ ${members.join("; ")} }` : "Record<string, never>";
}

function typescript(decl, source) {
  const out = [`// Made by cmake/page_contract.mjs from ${source}; change that file, not this one.`];
  out.push(`import type { Schema } from "../decode";`, "");
  for (const [name, list] of Object.entries(decl.words)) {
    const values = list.values.map((v) => JSON.stringify(v));
    if (list.open) values.push("(string & {})");
    out.push(`${docComment(list.doc)}export type ${pascal(name)} = ${values.join(" | ")};`);
  }
  out.push("", "export interface Commands {");
  for (const [name, c] of Object.entries(decl.commands)) {
    const args = Object.keys(c.args).length ? tsType({ object: c.args }, decl) : "Record<string, never>";
    out.push(`${docComment(c.doc, "  ")}  ${name}: { args: ${args}; reply: ${tsType(c.reply, decl)} };`);
  }
  out.push("}", "", "export interface Events {");
  for (const [name, e] of Object.entries(decl.events)) {
    out.push(`${docComment(e.doc, "  ")}  ${JSON.stringify(name)}: ${tsType(e.payload, decl)};`);
  }
  out.push("}", "");
  // What the page's decoder needs at run time: the word lists, every answer and every payload.
  const schema = {
    words: Object.fromEntries(Object.entries(decl.words).map(([n, l]) => [n, { values: l.values, open: Boolean(l.open) }])),
    replies: Object.fromEntries(Object.entries(decl.commands).map(([n, c]) => [n, c.reply])),
    payloads: Object.fromEntries(Object.entries(decl.events).map(([n, e]) => [n, e.payload])),
  };
  out.push(`export const SCHEMA: Schema = ${JSON.stringify(schema, null, 2)};`, "");
  return out.join("\n");
}

// "NEEDS-YOU" -> needs_you, "velto-chat-chunk" -> chat_chunk, "" -> empty.
const cppName = (word) => word.replace(/^velto-/, "").toLowerCase().replace(/[^a-z0-9]+/g, "_") || "empty";
const cppText = (s) => JSON.stringify(s);

function cpp(decl, source) {
  const out = [
    "#pragma once",
    `// Made by cmake/page_contract.mjs from ${source}; change that file, not this one.`,
    "// The words, events and commands the page and the native side share.",
    "#include <cstddef>",
    "#include <string_view>",
    "",
    "namespace velto::contract {",
    "",
  ];
  const list = (comment, array, ns, values) => {
    out.push(`// ${comment}`);
    out.push(`inline constexpr std::string_view ${array}[] = {${values.map(cppText).join(", ")}};`);
    out.push(`namespace ${ns} {`);
    for (const v of values) out.push(`inline constexpr std::string_view ${cppName(v)} = ${cppText(v)};`);
    out.push(`}  // namespace ${ns}`, "");
  };
  for (const [name, l] of Object.entries(decl.words)) {
    list(l.doc + (l.open ? " (Others may pass through.)" : ""), `k${pascal(name)}`, name, l.values);
  }
  list("Every event the native side sends to the page.", "kEvents", "event", Object.keys(decl.events));
  list("Every command the page may call.", "kCommandNames", "command", Object.keys(decl.commands));

  out.push(
    "// What the bridge checks of an argument before the command runs: a JSON text, a JSON boolean,",
    "// or anything (the command judges it).",
    "enum class ArgType { Text, Boolean, Any };",
    "struct ArgDecl {",
    "    std::string_view name;",
    "    ArgType type;",
    "};",
    "struct CommandDecl {",
    "    std::string_view name;",
    "    const ArgDecl* args;",
    "    std::size_t arg_count;",
    "};",
    "",
  );
  const argType = (t) => (t === "text" || (t && t.word) ? "Text" : t === "boolean" ? "Boolean" : "Any");
  const rows = [];
  for (const [name, c] of Object.entries(decl.commands)) {
    const args = Object.entries(c.args);
    if (args.length === 0) {
      rows.push(`    {${cppText(name)}, nullptr, 0},`);
      continue;
    }
    const array = `k${pascal(name)}Args`;
    out.push(
      `inline constexpr ArgDecl ${array}[] = {${args.map(([a, t]) => `{${cppText(a)}, ArgType::${argType(t)}}`).join(", ")}};`,
    );
    rows.push(`    {${cppText(name)}, ${array}, ${args.length}},`);
  }
  out.push("inline constexpr CommandDecl kCommands[] = {", ...rows, "};", "", "}  // namespace velto::contract", "");
  return out.join("\n");
}

function writeIfChanged(path, text) {
  if (existsSync(path) && readFileSync(path, "utf8") === text) return;
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

const [input, ...rest] = process.argv.slice(2);
if (!input) fail("usage: page_contract.mjs <declaration.json> [--ts <out.ts>] [--cpp <out.h>]");
const decl = load(input);
const source = "core/page_contract.json";
for (let i = 0; i < rest.length; i += 2) {
  const [flag, out] = [rest[i], rest[i + 1]];
  if (!out) fail(`${flag} needs a file`);
  if (flag === "--ts") writeIfChanged(out, typescript(decl, source));
  else if (flag === "--cpp") writeIfChanged(out, cpp(decl, source));
  else fail(`unknown option ${flag}`);
}

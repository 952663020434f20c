// Makes both sides' names from the page contract (core/page_contract.json): the page's TypeScript
// types and the native side's C++ header. A file is written only when its text changes, so a
// build that re-runs this rebuilds nothing.
//
//   node cmake/page_contract.mjs <declaration.json> [--ts <out.ts>] [--cpp <out.h>]
//        [--replies <out.h>] [--namespace <C++ namespace of the replies>]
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
    checkReplyStyle(name, c.reply);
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

// The one shape of an answer that may fail: {"ok": true, ...} or {"ok": false, "error": text, ...}.
// Any other answer is a value the command always gives (null when it has none).
function outcomeParts(reply) {
  if (typeof reply !== "object" || !("one_of" in reply)) return undefined;
  const [done, failed] = reply.one_of;
  const isOk = (t, v) => t && typeof t === "object" && "object" in t && t.object.ok?.const === v;
  if (reply.one_of.length !== 2 || !isOk(done, true) || !isOk(failed, false) || failed.object.error !== "text") return undefined;
  return { done, failed };
}

// Every command answers in the one style: an outcome, an object without "ok", or null.
function checkReplyStyle(name, reply) {
  if (outcomeParts(reply)) return;
  const hasOk = (t) => t && typeof t === "object" && "object" in t && ("ok" in t.object || "ok" in (t.optional ?? {}));
  if (reply === "null") return;
  if (typeof reply === "object" && "object" in reply && !hasOk(reply)) return;
  fail(
    `${name} reply: a command answers {"one_of": [{"object": {"ok": {"const": true}, ...}}, ` +
      `{"object": {"ok": {"const": false}, "error": "text", ...}}]}, an object without "ok", or "null"`,
  );
}

// The C++ type of a member: [type, whether it is a struct of its own made here].
function cppMember(type, hint, structs) {
  if (typeof type === "string") {
    const basic = { text: "std::string", boolean: "bool", number: "std::int64_t", null: "std::nullptr_t", any: "Json" };
    return basic[type];
  }
  if ("const" in type) return "bool";
  if ("word" in type) return "std::string";
  if ("array" in type) return `std::vector<${cppMember(type.array, `${hint}Item`, structs)}>`;
  if ("object" in type) {
    structs.push(structLines(hint, type));
    return hint;
  }
  const others = type.one_of.filter((t) => t !== "null");
  if (others.length === 1 && type.one_of.length === 2) return `std::optional<${cppMember(others[0], hint, structs)}>`;
  fail(`${hint}: a member of a reply is one type or one type or null`);
}

// A struct for an object type, its JSON conversion a friend of it. A required constant is written
// as it is declared and has no member; an optional constant is a flag: there when true.
function structLines(name, type, extra = [], skip = []) {
  const nested = [];
  const members = [];
  const writes = [];
  const entries = [
    ...Object.entries(type.object).map(([k, t]) => [k, t, false]),
    ...Object.entries(type.optional ?? {}).map(([k, t]) => [k, t, true]),
  ].filter(([k]) => !skip.includes(k));
  for (const [key, t, optional] of entries) {
    const isConst = typeof t === "object" && "const" in t;
    if (isConst && !optional) {
      writes.push(`        j[${cppText(key)}] = ${JSON.stringify(t.const)};`);
      continue;
    }
    if (isConst) {
      members.push(`    bool ${key} = false;  // there as ${JSON.stringify(t.const)} when true`);
      writes.push(`        if (v.${key}) j[${cppText(key)}] = ${JSON.stringify(t.const)};`);
      continue;
    }
    const cppType = cppMember(t, pascal(key), nested);
    if (optional) {
      members.push(`    std::optional<${cppType}> ${key}{};`);
      writes.push(`        if (v.${key}) j[${cppText(key)}] = *v.${key};`);
    } else if (cppType.startsWith("std::optional<")) {
      members.push(`    ${cppType} ${key}{};  // null when empty`);
      writes.push(`        j[${cppText(key)}] = v.${key} ? J(*v.${key}) : J(nullptr);`);
    } else {
      members.push(`    ${cppType} ${key}{};`);
      writes.push(`        j[${cppText(key)}] = v.${key};`);
    }
  }
  return [
    `struct ${name} {`,
    ...nested.flat().map((l) => `    ${l}`),
    ...members,
    ...extra,
    "    template <class J>",
    `    friend void to_json(J& j, [[maybe_unused]] const ${name}& v) {`,
    "        j = J::object();",
    ...writes,
    "    }",
    "};",
  ];
}

function cppReplies(decl, source, ns) {
  const out = [
    "#pragma once",
    `// Made by cmake/page_contract.mjs from ${source}; change that file, not this one.`,
    "// Every command's answer as a type with its JSON (members in the order declared): a command returns",
    "// its declared type, so a member the declaration does not name cannot be written. An answer that may fail is an Outcome of what",
    "// was done or why not (Refused when the sentence is all).",
    "#include <cstddef>",
    "#include <cstdint>",
    "#include <optional>",
    "#include <string>",
    "#include <string_view>",
    "#include <vector>",
    "",
    '#include "common/json.h"',
    '#include "core/page_reply.h"',
    "",
    `namespace ${ns} {`,
    "",
    "using ::velto::Json;",
    "using ::velto::contract::Outcome;",
    "using ::velto::contract::Refused;",
    "",
  ];
  for (const [name, c] of Object.entries(decl.commands)) {
    const type = pascal(name);
    const command = `    static constexpr std::string_view command = ${cppText(name)};`;
    if (c.doc) out.push(`// ${name}: ${c.doc.replaceAll("\n", " ")}`);
    const parts = outcomeParts(c.reply);
    if (parts) {
      out.push(...structLines(`${type}Done`, parts.done, [], ["ok"]));
      const extras = [...Object.keys(parts.failed.object), ...Object.keys(parts.failed.optional ?? {})];
      let failed = "Refused";
      if (extras.some((k) => k !== "ok" && k !== "error")) {
        failed = `${type}Refused`;
        out.push(...structLines(failed, parts.failed, [], ["ok"]));
      }
      out.push(
        `struct ${type} : Outcome<${type}Done, ${failed}> {`,
        "    using Outcome::Outcome;",
        command,
        "    template <class J>",
        `    friend void to_json(J& j, const ${type}& v) { v.write(j); }`,
        "};",
      );
    } else if (c.reply === "null") {
      out.push(`struct ${type} {`, command, "    template <class J>", `    friend void to_json(J& j, const ${type}&) { j = nullptr; }`, "};");
    } else {
      out.push(...structLines(type, c.reply, [command]));
    }
    out.push("");
  }
  out.push(`}  // namespace ${ns}`, "");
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
const source = input.replace(/^.*\/(core|tests)\//, "$1/");
const options = {};
for (let i = 0; i < rest.length; i += 2) {
  const [flag, value] = [rest[i], rest[i + 1]];
  if (!value) fail(`${flag} needs a value`);
  if (!["--ts", "--cpp", "--replies", "--namespace"].includes(flag)) fail(`unknown option ${flag}`);
  options[flag] = value;
}
if (options["--ts"]) writeIfChanged(options["--ts"], typescript(decl, source));
if (options["--cpp"]) writeIfChanged(options["--cpp"], cpp(decl, source));
if (options["--replies"])
  writeIfChanged(options["--replies"], cppReplies(decl, source, options["--namespace"] ?? "velto::contract::reply"));

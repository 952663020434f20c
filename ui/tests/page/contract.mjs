// The page contract (core/page_contract.json) for the page tests: what the stub bridge answers and
// the events a test sends are what the native side may send, unless a test says it sends
// something else on purpose.
import { readFileSync } from "node:fs";

export const contract = JSON.parse(readFileSync(new URL("../../../core/page_contract.json", import.meta.url), "utf8"));

const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);

// What is wrong with `value` as a value of `type`, naming where; empty when it fits.
export function misfit(type, value, where) {
  if (typeof type === "string") {
    const fits = {
      text: typeof value === "string",
      boolean: typeof value === "boolean",
      number: typeof value === "number",
      null: value === null,
      any: value !== undefined,
    }[type];
    return fits ? "" : `${where} should be ${type}, not ${JSON.stringify(value)}`;
  }
  if ("const" in type) return value === type.const ? "" : `${where} should be ${JSON.stringify(type.const)}, not ${JSON.stringify(value)}`;
  if ("word" in type) {
    const words = contract.words[type.word];
    if (typeof value !== "string") return `${where} should be a ${type.word} word, not ${JSON.stringify(value)}`;
    if ((value === "" && type.or_empty) || words.open || words.values.includes(value)) return "";
    return `${where}: "${value}" is no declared ${type.word} word`;
  }
  if ("array" in type) {
    if (!Array.isArray(value)) return `${where} should be an array, not ${JSON.stringify(value)}`;
    return value.map((v, i) => misfit(type.array, v, `${where}[${i}]`)).find(Boolean) ?? "";
  }
  if ("object" in type) {
    if (!isObject(value)) return `${where} should be an object, not ${JSON.stringify(value)}`;
    const optional = type.optional ?? {};
    for (const [key, t] of Object.entries(type.object)) {
      if (!(key in value)) return `${where} lacks "${key}"`;
      const wrong = misfit(t, value[key], `${where}.${key}`);
      if (wrong) return wrong;
    }
    for (const [key, v] of Object.entries(value)) {
      if (key in type.object) continue;
      if (!(key in optional)) return `${where} has the undeclared member "${key}"`;
      const wrong = misfit(optional[key], v, `${where}.${key}`);
      if (wrong) return wrong;
    }
    return "";
  }
  const why = type.one_of.map((t) => misfit(t, value, where));
  return why.some((w) => !w) ? "" : `${where} fits none of its alternatives: ${why.join("; ")}`;
}

export function replyMisfit(command, reply) {
  const declared = contract.commands[command];
  return declared ? misfit(declared.reply, reply, command) : `"${command}" is no declared command`;
}

export function eventMisfit(event, payload) {
  const declared = contract.events[event];
  return declared ? misfit(declared.payload, payload, event) : `"${event}" is no declared event`;
}

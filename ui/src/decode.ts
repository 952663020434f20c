// Reads what the native side sends as the page contract (core/page_contract.json) declares it,
// so the page only ever sees values of the declared types.

export type TypeDecl =
  | "text"
  | "boolean"
  | "number"
  | "null"
  | "any"
  | { const: string | boolean | number }
  | { word: string; or_empty?: boolean }
  | { array: TypeDecl }
  | { object: Record<string, TypeDecl>; optional?: Record<string, TypeDecl> }
  | { one_of: TypeDecl[] };

export interface Schema {
  words: Record<string, { values: string[]; open: boolean }>;
  replies: Record<string, TypeDecl>;
  payloads: Record<string, TypeDecl>;
}

const MISSING = Symbol("missing");

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// What stands for a member that is missing or of another kind: the empty text, false, 0, null, no
// items, or an object of such members. A constant or a word has none: without it the value does
// not fit.
function empty(schema: Schema, type: TypeDecl): unknown {
  switch (type) {
    case "text":
      return "";
    case "boolean":
      return false;
    case "number":
      return 0;
    case "null":
      return null;
    case "any":
      return MISSING;
  }
  if ("word" in type) return type.or_empty ? "" : MISSING;
  if ("array" in type) return [];
  if ("object" in type) return fit(schema, type, {});
  if ("one_of" in type) {
    for (const alternative of type.one_of) {
      const value = empty(schema, alternative);
      if (value !== MISSING) return value;
    }
  }
  return MISSING;
}

function fitMember(schema: Schema, type: TypeDecl, value: unknown): unknown {
  const fitted = fit(schema, type, value);
  return fitted === MISSING ? empty(schema, type) : fitted;
}

function fit(schema: Schema, type: TypeDecl, value: unknown): unknown {
  switch (type) {
    case "text":
      return typeof value === "string" ? value : MISSING;
    case "boolean":
      return typeof value === "boolean" ? value : MISSING;
    case "number":
      return typeof value === "number" && Number.isFinite(value) ? value : MISSING;
    case "null":
      return value === null ? null : MISSING;
    case "any":
      return value === undefined ? MISSING : value;
  }
  if ("const" in type) return value === type.const ? value : MISSING;
  if ("word" in type) {
    if (typeof value !== "string") return MISSING;
    if (value === "" && type.or_empty) return value;
    const words = schema.words[type.word];
    return words && (words.open || words.values.includes(value)) ? value : MISSING;
  }
  if ("array" in type) {
    if (!Array.isArray(value)) return MISSING;
    return value.map((item) => fit(schema, type.array, item)).filter((item) => item !== MISSING);
  }
  if ("object" in type) {
    const given = isRecord(value) ? value : {};
    const out: Record<string, unknown> = {};
    for (const [key, member] of Object.entries(type.object)) {
      const fitted = fitMember(schema, member, given[key]);
      if (fitted === MISSING) return MISSING;
      out[key] = fitted;
    }
    for (const [key, member] of Object.entries(type.optional ?? {})) {
      // An optional member that is not there stays away, even one of a type with empty members.
      if (given[key] === undefined) continue;
      const fitted = fit(schema, member, given[key]);
      if (fitted !== MISSING) out[key] = fitted;
    }
    return out;
  }
  // The first alternative the value fits as it is, else the first it fits with empty members.
  const asIs = type.one_of.find((alternative) => fitsAsIs(schema, alternative, value));
  if (asIs !== undefined) return fit(schema, asIs, value);
  for (const alternative of type.one_of) {
    const fitted = fit(schema, alternative, value);
    if (fitted !== MISSING) return fitted;
  }
  return MISSING;
}

function fitsAsIs(schema: Schema, type: TypeDecl, value: unknown): boolean {
  if (typeof type === "object" && "object" in type)
    return isRecord(value) && Object.entries(type.object).every(([k, t]) => fit(schema, t, value[k]) !== MISSING);
  return fit(schema, type, value) !== MISSING;
}

// The value as `type` declares it, or undefined when it cannot be read as one.
export function decode<T>(schema: Schema, type: TypeDecl, value: unknown): T | undefined {
  const fitted = fit(schema, type, value);
  return fitted === MISSING ? undefined : (fitted as T);
}

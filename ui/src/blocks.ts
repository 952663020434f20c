// Cuts a growing Markdown text into top-level blocks. A block is finished once the first line of
// another block after it is whole: text that arrives later cannot change it any more. Only the text after the
// last finished block is read again as the text grows, so the work is proportional to what is new.
import { Lexer } from "marked";

export interface Cut {
  // Sources of the blocks finished since `from`, in order (blank lines between them dropped).
  finished: string[];
  // Where the still-open text now starts.
  next: number;
}

// `final`: the text is complete, so its last block is finished too.
export function cutBlocks(source: string, from: number, final: boolean): Cut {
  const tail = source.slice(from);
  if (tail === "") return { finished: [], next: from };
  const tokens = Lexer.lex(tail, { gfm: true, breaks: false });
  // The last block that holds content stays open (with any blank lines after it). Until the
  // first line of that block is whole, it may still turn out to continue the block before it
  // ("2" becoming "2." after a list), so that one stays open too.
  let open = tokens.length;
  if (!final) {
    const content = tokens.flatMap((t, i) => (t.type === "space" ? [] : [i]));
    const last = content.length - 1;
    if (last < 0) open = 0;
    else if (tokens[content[last]].raw.includes("\n") || last === 0) open = content[last];
    else open = content[last - 1];
  }
  const finished: string[] = [];
  let used = 0;
  for (let i = 0; i < open; i++) {
    const raw = tokens[i].raw;
    used += raw.length;
    if (tokens[i].type !== "space") finished.push(raw);
  }
  // The lexer's pieces add up to its input; if they ever did not, nothing is taken as finished.
  const total = tokens.reduce((n, t) => n + t.raw.length, 0);
  if (total !== tail.length) return final ? { finished: [tail], next: source.length } : { finished: [], next: from };
  return { finished, next: from + used };
}

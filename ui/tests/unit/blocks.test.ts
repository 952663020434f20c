import { Lexer } from "marked";
import { describe, expect, it } from "vitest";
import { cutBlocks } from "../../src/blocks";

// The blocks of a whole text, as the lexer sees them at once.
const blocksOf = (text: string) =>
  Lexer.lex(text, { gfm: true }).flatMap((t) => (t.type === "space" ? [] : [t.raw]));

// Feeds the text in pieces of `size` characters, cutting after each, then once more as final.
function streamed(text: string, size: number) {
  const finished: string[] = [];
  let from = 0;
  for (let end = size; end < text.length + size; end += size) {
    const cut = cutBlocks(text.slice(0, end), from, false);
    finished.push(...cut.finished);
    from = cut.next;
  }
  const last = cutBlocks(text, from, true);
  return { finished: [...finished, ...last.finished], next: last.next };
}

const documents: Array<[string, string]> = [
  ["paragraphs and a heading", "# Title\n\nFirst paragraph\nstill first.\n\nSecond one.\n"],
  ["a list with a blank line inside it", "- a\n- b\n\n- c\n\nafter the list"],
  ["an ordered list whose items are loose", "1. one\n\n2. two\n\n   more of two\n\n3. three"],
  ["a fenced block with blank lines", "Before\n\n```ts\nconst a = 1;\n\nconst b = 2;\n```\nAfter"],
  ["a table right after a paragraph", "Intro\n| a | b |\n| --- | --- |\n| 1 | 2 |\n\nend"],
  ["a setext heading", "Title\n---\n\ntext\n===\n"],
  ["a block quote with a lazy line", "> quoted\nlazy\n\n> next"],
  ["raw HTML", "<div>\nhi\n</div>\n\n<b>x</b> y"],
  ["an unclosed fence", "text\n\n```\nnever closed\n\nstill code"],
];

describe("cutting a growing text into blocks", () => {
  for (const [name, text] of documents) {
    it(`${name}: streamed in any piece size gives the blocks of the whole text`, () => {
      for (const size of [1, 2, 3, 7, 40, 1000]) {
        const got = streamed(text, size);
        expect(got.finished, `pieces of ${size}`).toEqual(blocksOf(text));
        expect(got.next).toBe(text.length);
      }
    });
  }

  it("keeps the last block open, and the one before it until the last one's first line is whole", () => {
    expect(cutBlocks("one\n\ntwo", 0, false)).toEqual({ finished: [], next: 0 });
    expect(cutBlocks("one\n\ntwo\n", 0, false)).toEqual({ finished: ["one"], next: 5 });
    expect(cutBlocks("one\n\ntwo\n\n", 5, false)).toEqual({ finished: [], next: 5 });
    expect(cutBlocks("one\n\ntwo\n\n", 5, true)).toEqual({ finished: ["two"], next: 10 });
    expect(cutBlocks("1. one\n\n2", 0, false)).toEqual({ finished: [], next: 0 });
  });

  it("reads only the text after the open block's start", () => {
    const text = "x".repeat(50) + "\n\n" + "# Head\n\nlast\n";
    const from = 52;
    expect(cutBlocks(text, from, false)).toEqual({ finished: ["# Head"], next: from + "# Head\n\n".length });
    expect(cutBlocks(text, text.length, true)).toEqual({ finished: [], next: text.length });
  });
});

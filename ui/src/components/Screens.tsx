import { Moon, Sparkles } from "lucide-preact";
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import iconUrl from "../../../assets/icons/velto.svg";
import { invoke } from "../bridge";
import type { LinkWait, Mode } from "../types";

const primary =
  "inline-flex h-9 w-full items-center justify-center gap-2 rounded-lg bg-foreground px-4 text-[13px] font-medium text-background hover:opacity-90";
const secondary =
  "inline-flex h-9 w-full items-center justify-center gap-2 rounded-lg border border-border bg-background px-4 text-[13px] font-medium text-foreground hover:bg-muted";

// `conversation`: the conversation kept from before, shown above the choice, scrolled to its end.
// The choice stays the same elements whether it comes or not, so a click is never lost to it.
export function WelcomeScreen({ onChoose, conversation }: { onChoose: (mode: Mode) => void; conversation?: ComponentChildren }) {
  return (
    <section data-screen="welcome" class="flex min-h-0 flex-1 flex-col">
      {conversation}
      <div class="flex min-h-0 flex-1 flex-col items-center justify-center gap-3 overflow-y-auto px-6 py-3 text-center">
        <img data-testid="app-icon" src={iconUrl} alt="" width={56} height={56} class="h-14 w-14" draggable={false} />
        <h1 class="text-[17px] font-semibold tracking-tight">VELTO</h1>
        <p class="text-[13px] text-muted-foreground">Your agent runs the busywork while you live your life.</p>
        <div class="mt-2 flex w-full max-w-[240px] flex-col gap-2">
          <button type="button" class={primary} onClick={() => onChoose("foreground")}>
            <Sparkles size={14} aria-hidden="true" /> Work with me
          </button>
          <button type="button" class={secondary} onClick={() => onChoose("background")}>
            <Moon size={14} aria-hidden="true" /> Work quietly
          </button>
        </div>
        <p class="mt-2 text-[11px] text-muted-foreground">Your agent does the work — you approve, taste, decide.</p>
      </div>
    </section>
  );
}

// An address the user may open by hand: when no browser could be opened, or to open it elsewhere.
// Long addresses wrap.
function LinkAddress({ url }: { url: string }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      setCopied((await invoke("copy_text", { text: url })).ok);
    } catch {
      setCopied(false);
    }
  };
  return (
    <div class="flex w-full max-w-[300px] items-center gap-2 rounded-lg border border-border bg-background p-1.5">
      <code data-testid="link-url" class="min-w-0 flex-1 select-all break-all text-left text-[11px]">
        {url}
      </code>
      <button
        type="button"
        class="h-6 shrink-0 rounded-md border border-border px-2 text-[11px] hover:bg-muted"
        onClick={() => void copy()}
      >
        {copied ? "Copied" : "Copy"}
      </button>
    </div>
  );
}

export function ConnectScreen({ note, wait, onConnect }: { note: string; wait: LinkWait | null; onConnect: () => void }) {
  return (
    <section data-screen="connect" class="flex flex-1 flex-col items-center justify-center gap-3 px-6 text-center">
      <h2 class="text-[15px] font-medium">Connect your account</h2>
      <p class="text-[13px] text-muted-foreground">One click in the browser — that is all. No keys, no setup.</p>
      <div class="w-full max-w-[240px]">
        <button type="button" class={primary} onClick={onConnect}>
          Connect
        </button>
      </div>
      {note && <p data-testid="link-note" class="text-[12px] text-muted-foreground">{note}</p>}
      {wait && wait.url && <LinkAddress url={wait.url} />}
    </section>
  );
}

export function BrandScreen({ note, wait, onSetBrand }: { note: string; wait: LinkWait | null; onSetBrand: () => void }) {
  return (
    <section data-screen="brand" class="flex flex-1 flex-col items-center justify-center gap-3 px-6 text-center">
      <h2 class="text-[15px] font-medium">Name your brand</h2>
      <p class="text-[13px] text-muted-foreground">Tell us which brand your team works for, in the browser.</p>
      <div class="w-full max-w-[240px]">
        <button type="button" class={primary} onClick={onSetBrand}>
          Set your brand
        </button>
      </div>
      {note && <p data-testid="brand-note" class="text-[12px] text-muted-foreground">{note}</p>}
      {wait && wait.url && <LinkAddress url={wait.url} />}
    </section>
  );
}

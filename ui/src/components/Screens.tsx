import { Moon, Sparkles } from "lucide-preact";
import type { Mode } from "../App";

const primary =
  "inline-flex h-9 w-full items-center justify-center gap-2 rounded-lg bg-foreground px-4 text-[13px] font-medium text-background hover:opacity-90";
const secondary =
  "inline-flex h-9 w-full items-center justify-center gap-2 rounded-lg border border-border bg-background px-4 text-[13px] font-medium text-foreground hover:bg-muted";

export function WelcomeScreen({ onChoose }: { onChoose: (mode: Mode) => void }) {
  return (
    <section data-screen="welcome" class="flex flex-1 flex-col items-center justify-center gap-3 px-6 text-center">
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
    </section>
  );
}

export function ConnectScreen({ note, onConnect }: { note: string; onConnect: () => void }) {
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
    </section>
  );
}

export function BrandScreen({ onSetBrand }: { onSetBrand: () => void }) {
  return (
    <section data-screen="brand" class="flex flex-1 flex-col items-center justify-center gap-3 px-6 text-center">
      <h2 class="text-[15px] font-medium">Name your brand</h2>
      <p class="text-[13px] text-muted-foreground">Tell us which brand your team works for, in the browser.</p>
      <div class="w-full max-w-[240px]">
        <button type="button" class={primary} onClick={onSetBrand}>
          Set your brand
        </button>
      </div>
    </section>
  );
}

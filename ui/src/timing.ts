// The page's own durations in one record. The window shell gives none, so these hold; the page
// tests' stand-in bridge (`window.velto.timing`) shrinks them, so a test waits for what happens
// rather than for the clock.
export interface PageTiming {
  // How long a status line that is not an error stays before it fades.
  statusFadeMs: number;
}

const PRODUCTION: PageTiming = { statusFadeMs: 6000 };

function given(): Partial<PageTiming> {
  const bridge = typeof window === "undefined" ? undefined : window.velto;
  const shrunk = (bridge as { timing?: Partial<PageTiming> } | undefined)?.timing;
  const out: Partial<PageTiming> = {};
  for (const key of Object.keys(PRODUCTION) as (keyof PageTiming)[]) {
    const v = shrunk?.[key];
    if (typeof v === "number" && Number.isFinite(v) && v >= 0) out[key] = v;
  }
  return out;
}

// Read once, when the page starts: the bridge is in place before any page script runs.
export const timing: Readonly<PageTiming> = Object.freeze({ ...PRODUCTION, ...given() });

// How often a streaming reply reaches the screen. Every write re-renders the reply's open block
// and lays the conversation out again, which costs more the longer the reply is, so the writes
// grow further apart as the reply grows: every 100 ms up to 16 KB, then in proportion to the
// length, up to every 500 ms from 80 KB. Writes land in animation frames, so none is wasted on a
// frame that is never shown; a window that shows no frames still gets the text, only later.

const STEADY_MS = 100;
const STEADY_UP_TO = 16 * 1024;
const LONGEST_MS = 500;

export function writeInterval(length: number): number {
  if (length <= STEADY_UP_TO) return STEADY_MS;
  return Math.min(LONGEST_MS, (STEADY_MS * length) / STEADY_UP_TO);
}

// How long a write waits for its animation frame before it goes without one. A minimised or
// hidden window gets no frames at all, and text that came must still reach the page; a shown
// window's frame comes long before this.
export const FRAME_WAIT_MS = 250;

// Runs `run` once, in the next animation frame or after `wait` ms, whichever comes first; returns
// its cancel.
export function inFrame(run: () => void, wait = FRAME_WAIT_MS): () => void {
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | 0 = 0;
  const cancel = () => {
    if (frame) cancelAnimationFrame(frame);
    if (timer) clearTimeout(timer);
    frame = 0;
    timer = 0;
  };
  const once = () => {
    cancel();
    run();
  };
  frame = requestAnimationFrame(once);
  timer = setTimeout(once, wait);
  return cancel;
}

// Where writes are scheduled: the page's clock and animation frames; tests give their own.
export interface Frames {
  now(): number;
  // Runs `run` in the first animation frame at least `ms` from now (or without one when none
  // comes); returns its cancel.
  after(ms: number, run: () => void): () => void;
}

export const animationFrames: Frames = {
  now: () => performance.now(),
  after(ms, run) {
    if (ms <= 0) return inFrame(run);
    let cancelFrame: (() => void) | null = null;
    const timer = setTimeout(() => {
      cancelFrame = inFrame(run);
    }, ms);
    return () => {
      clearTimeout(timer);
      cancelFrame?.();
    };
  },
};

// One write per frame at most, at least `interval` after the previous one; asking again while a
// write waits changes nothing, so what comes in between is taken by that one write.
export class Pacer {
  private cancel: (() => void) | null = null;
  private last = -Infinity;

  constructor(
    private readonly frames: Frames,
    private readonly write: () => void,
  ) {}

  request(interval: number) {
    if (this.cancel) return;
    const wait = Math.max(0, this.last + interval - this.frames.now());
    this.cancel = this.frames.after(wait, () => {
      this.cancel = null;
      this.last = this.frames.now();
      this.write();
    });
  }

  // Writes now, without waiting for the pace or a frame: the stream has ended.
  flush() {
    this.drop();
    this.last = -Infinity;
    this.write();
  }

  // Forgets a waiting write.
  drop() {
    this.cancel?.();
    this.cancel = null;
  }
}

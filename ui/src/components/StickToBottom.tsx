// The conversation's scroller. While the user is at the bottom it stays there as the content
// grows: the scroll happens in the frame that lays out the growth (a resize observer runs after
// layout, before paint), so a write to the conversation is one frame. Scrolling up lets go; the
// jump button, or scrolling back down, holds on again. Nothing runs between writes.
import type { ComponentChildren } from "preact";
import { createContext } from "preact";
import { useContext, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

// Counts as the bottom: a line's worth of slack for rounding and the last line's margin.
const NEAR_PX = 24;

interface Stick {
  atBottom: boolean;
  toBottom: () => void;
}
const StickContext = createContext<Stick>({ atBottom: true, toBottom: () => {} });
export const useStick = () => useContext(StickContext);

export function StickToBottom({
  class: className,
  contentClass,
  children,
  after,
}: {
  class: string;
  contentClass: string;
  children: ComponentChildren;
  // Shown over the scroller, outside what scrolls (the jump button).
  after?: ComponentChildren;
}) {
  const scroller = useRef<HTMLDivElement | null>(null);
  const content = useRef<HTMLDivElement | null>(null);
  const held = useRef(true);
  const [atBottom, setAtBottom] = useState(true);
  const toBottom = useRef(() => {});

  useLayoutEffect(() => {
    const el = scroller.current!;
    // The offset this scroller last set itself, so its own scrolls are not taken for the user's.
    let own = -1;
    const hold = (on: boolean) => {
      held.current = on;
      setAtBottom(on);
    };
    const scroll = () => {
      el.scrollTop = el.scrollHeight;
      own = el.scrollTop;
    };
    toBottom.current = () => {
      hold(true);
      scroll();
    };
    const grown = new ResizeObserver(() => {
      if (held.current) scroll();
    });
    grown.observe(content.current!);
    grown.observe(el);
    const onScroll = () => {
      if (el.scrollTop === own) return;
      const bottom = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_PX;
      if (bottom !== held.current) hold(bottom);
    };
    // Scrolling up lets go at once, before the next write could pull the view back.
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0 && held.current) hold(false);
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    el.addEventListener("wheel", onWheel, { passive: true });
    scroll();
    return () => {
      grown.disconnect();
      el.removeEventListener("scroll", onScroll);
      el.removeEventListener("wheel", onWheel);
    };
  }, []);

  const stick = useMemo(() => ({ atBottom, toBottom: () => toBottom.current() }), [atBottom]);
  return (
    <StickContext.Provider value={stick}>
      <div class="relative flex min-h-0 flex-1 flex-col">
        <div ref={scroller} class={className}>
          <div ref={content} class={contentClass}>
            {children}
          </div>
        </div>
        {after}
      </div>
    </StickContext.Provider>
  );
}

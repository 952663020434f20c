// The chat view and its transport. The transport lives as long as the page and listens from the
// first render, so no chunk of a turn already under way is missed; the chat view itself is loaded
// when asked, after the boot calls, so the window's first paint does not wait for it. The
// conversation kept from before is asked for beside it.
import type { UIMessage } from "ai";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { bridge } from "../bridge";
import { keptMessages } from "../kept";
import { VeltoChatTransport } from "../transport";

// `kept`: the conversation kept from before, once read (nothing when it cannot be).
export type ChatKit = { mod: typeof import("../chat"); chat: import("../chat").VeltoChat; kept: Promise<UIMessage[]> };

export const transport = new VeltoChatTransport(bridge);

let chatLoad: Promise<ChatKit> | null = null;
function loadChat(): Promise<ChatKit> {
  if (!chatLoad) {
    const kept = bridge.invoke("get_conversation").then(
      ({ entries }) => keptMessages(entries),
      () => [] as UIMessage[],
    );
    chatLoad = import("../chat").then((mod) => ({ mod, chat: mod.createChat(transport), kept }));
  }
  return chatLoad;
}

export function useChatKit() {
  const [kit, setKit] = useState<ChatKit | null>(null);
  const live = useRef(true);
  useEffect(() => {
    const stop = transport.start();
    return () => {
      live.current = false;
      stop();
    };
  }, []);
  const load = useCallback(async () => {
    const loaded = await loadChat();
    if (live.current) setKit(loaded);
  }, []);
  return { kit, load };
}

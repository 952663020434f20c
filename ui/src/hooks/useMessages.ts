// What reaches the conversation from outside the chat view: out-of-band messages (held while the
// agent is off, shown in order once it is on), notes of the page itself, and the native side's
// request to clear it.
import type { UIMessage } from "ai";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { noteMessage, type Note, type OutOfBandMessage } from "../types";
import { transport, type ChatKit } from "./useChatKit";
import { useEvent } from "./useEvent";

function hex4(): string {
  return Math.floor(Math.random() * 0x10000).toString(16).padStart(4, "0");
}

export function useMessages(kit: ChatKit | null, running: boolean) {
  const [held, setHeld] = useState<UIMessage[]>([]);
  const runningRef = useRef(running);
  runningRef.current = running;

  const setMessages = useCallback(
    (update: (ms: UIMessage[]) => UIMessage[]) => {
      if (kit) kit.chat.messages = update(kit.chat.messages);
    },
    [kit],
  );
  const append = useCallback((message: UIMessage) => setMessages((ms) => [...ms, message]), [setMessages]);
  const note: Note = useCallback((id, text) => append(noteMessage(id, text, true)), [append]);

  useEffect(() => {
    transport.onOutOfBand = ({ text, system }: OutOfBandMessage) => {
      const message = noteMessage(`oob-${Date.now()}-${hex4()}`, text, system);
      if (runningRef.current && kit) append(message);
      else setHeld((h) => [...h, message]);
    };
    return () => {
      transport.onOutOfBand = null;
    };
  }, [append, kit]);

  useEffect(() => {
    if (running && kit && held.length > 0) {
      const out = held;
      setHeld([]);
      setMessages((ms) => [...ms, ...out]);
    }
  }, [running, kit, held, setMessages]);

  useEvent("velto-chat-clear", () => setMessages(() => []));

  return { note };
}

// What reaches the conversation from outside the chat view: the conversation kept across restarts
// (read at boot, put before anything said since), out-of-band messages (held while the agent is
// off, shown in order once it is on), notes of the page itself, the native side's request to clear
// it, and New conversation.
import type { UIMessage } from "ai";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { noteMessage, type Note, type OutOfBandMessage } from "../types";
import { transport, type ChatKit } from "./useChatKit";
import { useEvent } from "./useEvent";

export const NEW_CONVERSATION_QUESTION =
  "Start a new conversation? The messages here are cleared, and your agent starts afresh without them.";

function hex4(): string {
  return Math.floor(Math.random() * 0x10000).toString(16).padStart(4, "0");
}

export function useMessages(kit: ChatKit | null, running: boolean) {
  const [held, setHeld] = useState<UIMessage[]>([]);
  const runningRef = useRef(running);
  runningRef.current = running;
  // The kept conversation is put in once; New conversation before it came leaves it out.
  const restore = useRef(true);

  const setMessages = useCallback(
    (update: (ms: UIMessage[]) => UIMessage[]) => {
      if (kit) kit.chat.messages = update(kit.chat.messages);
    },
    [kit],
  );
  const append = useCallback((message: UIMessage) => setMessages((ms) => [...ms, message]), [setMessages]);
  const note: Note = useCallback((id, text) => append(noteMessage(id, text, true)), [append]);

  useEffect(() => {
    if (!kit) return;
    void kit.kept.then((restored) => {
      if (!restore.current) return;
      restore.current = false;
      if (restored.length > 0) setMessages((ms) => [...restored, ...ms]);
    });
  }, [kit, setMessages]);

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

  const clear = useCallback(() => {
    // A conversation still being read is not put back once cleared.
    restore.current = false;
    setHeld([]);
    setMessages(() => []);
  }, [setMessages]);
  useEvent("velto-chat-clear", clear);

  // New conversation, once the user agreed: the native side clears what it kept and the agent's
  // session; a failure is said as a note.
  const newConversation = useCallback(async () => {
    if (!window.confirm(NEW_CONVERSATION_QUESTION)) return;
    // The reply under way ends first, so that nothing of it comes back after the clear.
    if (kit && (kit.chat.status === "submitted" || kit.chat.status === "streaming")) await kit.chat.stop();
    clear();
    try {
      const res = await invoke("new_conversation");
      if (!res.ok) note(`reset-${Date.now()}`, res.error);
    } catch (e) {
      note(`reset-${Date.now()}`, e instanceof Error ? e.message : String(e));
    }
  }, [clear, kit, note]);

  return { note, newConversation };
}

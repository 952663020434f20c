// The chat view and its conversation screen, loaded right after the page has booted so the
// window's first paint does not wait for them.
import { Chat, useChat } from "@ai-sdk/react";
import type { UIMessage } from "ai";
import { Conversation, KeptConversation, type ConversationProps } from "./components/Conversation";
import { WelcomeScreen } from "./components/Screens";
import type { Mode } from "./types";
import type { VeltoChatTransport } from "./transport";

export type VeltoChat = Chat<UIMessage>;

export function createChat(transport: VeltoChatTransport): VeltoChat {
  return new Chat<UIMessage>({
    transport,
    // The chat view's own errors are not shown; a failed reply shows as the view's error status.
    onError: () => {},
  });
}

export function ChatConversation({ chat, ...props }: { chat: VeltoChat } & Omit<ConversationProps, "view">) {
  // The transport paces the reply's text; every update it sends is one to show.
  const view = useChat({ chat });
  return <Conversation view={view} {...props} />;
}

// The welcome screen, with the conversation kept from before when there is one.
export function WelcomeWithConversation({ chat, onChoose }: { chat: VeltoChat; onChoose: (mode: Mode) => void }) {
  const { messages } = useChat({ chat });
  return (
    <WelcomeScreen onChoose={onChoose} conversation={messages.length > 0 ? <KeptConversation messages={messages} /> : undefined} />
  );
}

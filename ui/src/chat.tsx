// The chat view and its conversation screen, loaded right after the page has booted so the
// window's first paint does not wait for them.
import { Chat, useChat } from "@ai-sdk/react";
import type { UIMessage } from "ai";
import { Conversation, KeptConversation, type ConversationProps } from "./components/Conversation";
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

// The conversation kept from before, for the welcome screen; nothing when there is none.
export function WelcomeConversation({ chat }: { chat: VeltoChat }) {
  const { messages } = useChat({ chat });
  return messages.length > 0 ? <KeptConversation messages={messages} /> : null;
}

// The page: the header, the status line and the one screen the body shows. Each concern lives in
// its own hook; this only puts them together.
import { useState } from "preact/hooks";
import { Header } from "./components/Header";
import { HistoryScreen } from "./components/History";
import { LastTask } from "./components/LastTask";
import { BrandScreen, ConnectScreen, WelcomeScreen } from "./components/Screens";
import { SettingsScreen } from "./components/Settings";
import { StatusLine } from "./components/StatusLine";
import { useAgent } from "./hooks/useAgent";
import { useChatKit } from "./hooks/useChatKit";
import { useCopyOffer } from "./hooks/useCopyOffer";
import { useHistory } from "./hooks/useHistory";
import { useLastTask } from "./hooks/useLastTask";
import { useLink } from "./hooks/useLink";
import { useMessages } from "./hooks/useMessages";
import { useReset } from "./hooks/useReset";
import { useStatusLine } from "./hooks/useStatusLine";
import { doingLabel } from "./labels";

export function App() {
  // The chat kit first: its transport listens before the boot calls go out.
  const chat = useChatKit();
  const agent = useAgent(chat.load);
  const messages = useMessages(chat.kit, agent.running);
  const link = useLink();
  const statusLine = useStatusLine();
  const copyOffer = useCopyOffer();
  const reset = useReset(messages.note);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const history = useHistory(historyOpen);
  const lastTask = useLastTask(agent.running);
  const label = doingLabel({
    running: agent.running,
    mode: agent.mode,
    status: agent.status,
    gate: link.gate,
    task: agent.task,
    promptWaits: copyOffer.offered,
    bootFailed: agent.bootFailed,
  });

  let body;
  if (settingsOpen) body = <SettingsScreen onClose={() => setSettingsOpen(false)} />;
  else if (historyOpen) body = <HistoryScreen view={history} />;
  else if (link.gate === "link") body = <ConnectScreen note={link.note} wait={link.wait} onConnect={link.connect} />;
  else if (link.gate === "brand") body = <BrandScreen note={link.note} wait={link.wait} onSetBrand={link.setBrand} />;
  else if (link.gate) body = null;
  else if (agent.running && chat.kit)
    body = (
      <>
        {lastTask && <LastTask task={lastTask} onHistory={() => setHistoryOpen(true)} />}
        <chat.kit.mod.ChatConversation
          chat={chat.kit.chat}
          mode={agent.mode}
          domain={agent.domain}
          status={agent.status}
          copyOffer={copyOffer}
          reset={reset}
          onNote={messages.note}
        />
      </>
    );
  else if (agent.running) body = null;
  // With the chat view there, the welcome screen shows the conversation kept from before.
  else
    body = (
      <WelcomeScreen
        onChoose={agent.chooseMode}
        conversation={chat.kit ? <chat.kit.mod.WelcomeConversation chat={chat.kit.chat} /> : null}
      />
    );

  return (
    <div class="flex h-screen flex-col overflow-hidden bg-background text-foreground">
      <Header
        running={agent.running}
        mode={agent.mode}
        label={label}
        onChoose={agent.chooseMode}
        onTurnOff={agent.turnOff}
        settingsOpen={settingsOpen}
        onSettings={() => {
          setHistoryOpen(false);
          setSettingsOpen((o) => !o);
        }}
        historyOpen={historyOpen}
        onHistory={() => {
          setSettingsOpen(false);
          setHistoryOpen((o) => !o);
        }}
        onNewConversation={() => {
          setSettingsOpen(false);
          setHistoryOpen(false);
          void messages.newConversation();
        }}
      />
      <StatusLine status={statusLine} />
      <main class="flex min-h-0 flex-1 flex-col">{body}</main>
    </div>
  );
}

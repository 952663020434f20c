// The page: boot, the native events, and which screen the body shows.
import type { UIMessage } from "ai";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen, textOf } from "./bridge";
import { Header } from "./components/Header";
import { BrandScreen, ConnectScreen, OPEN_BY_HAND, WelcomeScreen, type LinkWait } from "./components/Screens";
import { SettingsScreen } from "./components/Settings";
import { StatusLine, type StatusLineState } from "./components/StatusLine";
import { oneLine } from "./labels";
import { VeltoChatTransport, type OutOfBandMessage } from "./transport";

type ChatKit = { mod: typeof import("./chat"); chat: import("./chat").VeltoChat };

export type Mode = "foreground" | "background";

const transport = new VeltoChatTransport({
  invoke: (name, args) => invoke(name, args),
  listen: (event, handler) => listen(event, handler),
});
let chatLoad: Promise<ChatKit> | null = null;
function loadChat(): Promise<ChatKit> {
  chatLoad ??= import("./chat").then((mod) => ({ mod, chat: mod.createChat(transport) }));
  return chatLoad;
}

function hex4(): string {
  return Math.floor(Math.random() * 0x10000).toString(16).padStart(4, "0");
}

export function noteMessage(id: string, text: string, system: boolean): UIMessage {
  return { id, role: "assistant", metadata: system ? { system: true } : undefined, parts: [{ type: "text", text }] };
}

export function App() {
  const [running, setRunning] = useState(false);
  const [mode, setMode] = useState("");
  const [status, setStatus] = useState("off");
  const [domain, setDomain] = useState("");
  const [gate, setGate] = useState("");
  const [linkNote, setLinkNote] = useState("");
  const [linkWait, setLinkWait] = useState<LinkWait | null>(null);
  const [statusLine, setStatusLine] = useState<StatusLineState | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [undoOffered, setUndoOffered] = useState(false);
  const [showCopy, setShowCopy] = useState(false);
  const [held, setHeld] = useState<UIMessage[]>([]);
  const runningRef = useRef(running);
  runningRef.current = running;

  const [kit, setKit] = useState<ChatKit | null>(null);
  const setMessages = useCallback(
    (update: UIMessage[] | ((ms: UIMessage[]) => UIMessage[])) => {
      if (kit) kit.chat.messages = typeof update === "function" ? update(kit.chat.messages) : update;
    },
    [kit],
  );

  const append = useCallback((message: UIMessage) => setMessages((ms) => [...ms, message]), [setMessages]);

  // Boot: the transport first, so no chunk of a turn already under way is missed.
  useEffect(() => {
    const stopTransport = transport.start();
    let live = true;
    (async () => {
      try {
        const st = await invoke<Record<string, unknown>>("backend_status");
        const isRunning = Boolean(st && st.running);
        if (live) setRunning(isRunning);
        const cfg = await invoke<Record<string, unknown>>("get_config");
        if (!live) return;
        setMode(textOf(cfg, "mode"));
        setDomain(textOf(cfg, "domain"));
        setStatus(isRunning ? "IDLE" : "off");
      } catch (e) {
        if (!live) return;
        setStatus("ERROR");
        console.error("boot failed", e);
      }
      // The chat view comes after the boot calls, so they are answered first.
      const loaded = await loadChat();
      if (live) setKit(loaded);
    })();
    return () => {
      live = false;
      stopTransport();
    };
  }, []);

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

  // Held messages join the conversation once the agent is on.
  useEffect(() => {
    if (running && kit && held.length > 0) {
      const out = held;
      setHeld([]);
      setMessages((ms) => [...ms, ...out]);
    }
  }, [running, kit, held, setMessages]);

  useEffect(() => {
    const offs = [
      listen("velto-status", (p) => {
        const state = textOf(p, "state");
        const line = textOf(p, "line");
        if (state) setStatus(state);
        if (line.includes("copy the prompt")) setShowCopy(true);
        // A new run makes an earlier reset final.
        if (state === "DELIVERING") setUndoOffered(false);
        setStatusLine((prev) => ({
          line: oneLine(line),
          severity: textOf(p, "severity"),
          at: new Date(),
          seq: (prev?.seq ?? 0) + 1,
        }));
      }),
      listen("velto-gate", (p) => setGate(textOf(p, "needs"))),
      // The agent is switched from elsewhere too (the status icon): the page follows.
      listen("velto-mode", (p) => {
        const on = p.running === true;
        setRunning(on);
        if (on) setMode(textOf(p, "mode"));
        setStatus((s) => (!on ? "off" : s === "off" ? "IDLE" : s));
      }),
      listen("velto-chat-clear", () => setMessages([])),
      listen("velto-link-state", (p) => {
        const state = textOf(p, "state");
        if (state === "linked") {
          setLinkNote("connected — your team is waking up");
          setLinkWait(null);
          setGate("");
        } else if (state === "error") {
          setLinkNote(oneLine(textOf(p, "detail")) || "something went wrong — try again");
          setLinkWait(null);
        } else if (state === "waiting") {
          const opened = p.opened === true;
          setLinkWait({ url: textOf(p, "url"), opened });
          setLinkNote(opened ? "finish sign-in in the browser that just opened…" : OPEN_BY_HAND);
        }
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [setMessages]);

  const chooseMode = useCallback(async (chosen: Mode) => {
    try {
      const res = await invoke<Record<string, unknown>>("set_mode", { mode: chosen });
      if ((res && res.ok) || textOf(res, "error") === "already running") {
        setRunning(true);
        setMode(chosen);
        setStatus("IDLE");
      }
    } catch {
      // Any other outcome leaves the page as it is.
    }
  }, []);

  const turnOff = useCallback(async () => {
    try {
      await invoke("stop_backend");
    } catch {
      // Not checked: the page shows the agent off either way.
    }
    setRunning(false);
    setStatus("off");
  }, []);

  const connect = useCallback(() => {
    setLinkNote("finish sign-in in the browser that just opened…");
    setLinkWait(null);
    invoke("begin_link").catch(() => {});
  }, []);

  let body;
  if (settingsOpen) body = <SettingsScreen onClose={() => setSettingsOpen(false)} />;
  else if (gate === "link") body = <ConnectScreen note={linkNote} wait={linkWait} onConnect={connect} />;
  else if (gate === "brand") body = <BrandScreen onSetBrand={() => invoke("open_account").catch(() => {})} />;
  else if (gate) body = null;
  else if (running && kit)
    body = (
      <kit.mod.ChatConversation
        chat={kit.chat}
        mode={mode}
        domain={domain}
        status={status}
        undoOffered={undoOffered}
        onUndoOffered={setUndoOffered}
        showCopy={showCopy}
        onCopied={() => setShowCopy(false)}
        onNote={(id, text) => append(noteMessage(id, text, true))}
      />
    );
  else if (running) body = null;
  else body = <WelcomeScreen onChoose={chooseMode} />;

  return (
    <div class="flex h-screen flex-col overflow-hidden bg-background text-foreground">
      <Header
        running={running}
        mode={mode}
        status={status}
        onChoose={chooseMode}
        onTurnOff={turnOff}
        settingsOpen={settingsOpen}
        onSettings={() => setSettingsOpen((o) => !o)}
      />
      <StatusLine status={statusLine} />
      <main class="flex min-h-0 flex-1 flex-col">{body}</main>
    </div>
  );
}

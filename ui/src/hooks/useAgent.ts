// The supervisor as the page sees it: whether it runs, in which mode, its last state, and the
// brand's domain; read at boot, then changed by choosing a mode or turning off, here or elsewhere.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";
import type { Mode, Status } from "../types";
import { useEvent } from "./useEvent";

export function useAgent(onBooted: () => void) {
  const [running, setRunning] = useState(false);
  const [mode, setMode] = useState<Mode | "">("");
  const [status, setStatus] = useState<Status>("off");
  const [domain, setDomain] = useState("");

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const { running: isRunning } = await invoke("backend_status");
        if (live) setRunning(isRunning);
        const config = await invoke("get_config");
        if (!live) return;
        setMode(config.mode);
        setDomain(config.domain);
        setStatus(isRunning ? "IDLE" : "off");
      } catch (e) {
        if (!live) return;
        setStatus("ERROR");
        console.error("boot failed", e);
      }
      if (live) onBooted();
    })();
    return () => {
      live = false;
    };
  }, []);

  useEvent("velto-status", ({ state }) => setStatus(state));
  // The agent is switched from elsewhere too (the status icon): the page follows.
  useEvent("velto-mode", ({ mode: switched, running: on }) => {
    setRunning(on);
    if (on) setMode(switched);
    setStatus((s) => (!on ? "off" : s === "off" ? "IDLE" : s));
  });

  const chooseMode = useCallback(async (chosen: Mode) => {
    try {
      const res = await invoke("set_mode", { mode: chosen });
      if ("ok" in res || res.error === "already running") {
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

  return { running, mode, status, domain, chooseMode, turnOff };
}

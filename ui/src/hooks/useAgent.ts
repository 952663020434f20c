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
  // The task a run works on: every status sent while it works names it.
  const [task, setTask] = useState("");
  // The page could not read the native side at boot; a status from it later says it is there.
  const [bootFailed, setBootFailed] = useState(false);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const { running: isRunning, task: working } = await invoke("backend_status");
        if (live) {
          setRunning(isRunning);
          setTask(working ?? "");
        }
        const config = await invoke("get_config");
        if (!live) return;
        setMode(config.mode);
        setDomain(config.domain);
        setStatus(isRunning ? "IDLE" : "off");
      } catch (e) {
        if (!live) return;
        setStatus("ERROR");
        setBootFailed(true);
        console.error("boot failed", e);
      }
      if (live) onBooted();
    })();
    return () => {
      live = false;
    };
  }, []);

  useEvent("velto-status", ({ state, task: working }) => {
    setStatus(state);
    setTask(working ?? "");
    setBootFailed(false);
  });
  // The agent is switched from elsewhere too (the status icon): the page follows.
  useEvent("velto-mode", ({ mode: switched, running: on }) => {
    setRunning(on);
    if (on) setMode(switched);
    setStatus((s) => (!on ? "off" : s === "off" ? "IDLE" : s));
  });

  const chooseMode = useCallback(async (chosen: Mode) => {
    try {
      const res = await invoke("set_mode", { mode: chosen });
      if (res.ok) {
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
    setTask("");
  }, []);

  return { running, mode, status, domain, task, bootFailed, chooseMode, turnOff };
}

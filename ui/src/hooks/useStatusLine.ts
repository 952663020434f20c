import { useState } from "preact/hooks";
import { oneLine } from "../labels";
import type { StatusLineState } from "../types";
import { useEvent } from "./useEvent";

// The latest status line with its severity and the time it came.
export function useStatusLine(): StatusLineState | null {
  const [statusLine, setStatusLine] = useState<StatusLineState | null>(null);
  useEvent("velto-status", ({ state, line, severity }) =>
    setStatusLine((prev) => ({
      line: oneLine(line),
      severity: severity ?? "",
      waits: state === "PAUSED" || state === "NEEDS-YOU",
      at: new Date(),
      seq: (prev?.seq ?? 0) + 1,
    })),
  );
  return statusLine;
}

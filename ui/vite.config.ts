import preact from "@preact/preset-vite";
import tailwindcss from "@tailwindcss/vite";
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The window's icon in the sizes a desktop asks for, shipped with the page so the program carries
// them: "icons/velto-<N>.png".
export const WINDOW_ICON_SIZES = [16, 24, 32, 48, 64, 128, 256];
function windowIcons(): Plugin {
  return {
    name: "velto-window-icons",
    apply: "build",
    generateBundle() {
      for (const n of WINDOW_ICON_SIZES) {
        const file = new URL(`../assets/icons/hicolor/${n}x${n}/apps/velto.png`, import.meta.url);
        this.emitFile({ type: "asset", fileName: `icons/velto-${n}.png`, source: readFileSync(file) });
      }
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [preact({ devToolsInProd: false, prefreshEnabled: false }), tailwindcss(), windowIcons()],
  build: {
    outDir: process.env.VELTO_PAGE_OUT ?? "dist",
    emptyOutDir: true,
    // No inline scripts anywhere: the page's policy forbids them.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: "es2022",
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      // Comments that a package places where the bundler cannot read them are only dropped.
      onLog(level, log, handler) {
        if (log.code !== "INVALID_ANNOTATION") handler(level, log);
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});

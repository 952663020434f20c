import preact from "@preact/preset-vite";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "./",
  plugins: [preact({ devToolsInProd: false, prefreshEnabled: false }), tailwindcss()],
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

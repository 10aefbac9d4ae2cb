// What the browser flows share: Debian's Chromium through playwright-core (PLAYWRIGHT_DIR names where run.sh
// installed it), headless, with a fresh profile under the test's working folder, and only loopback reachable: any
// other request is aborted and recorded in `outside`, which each flow checks at its end.
import { createRequire } from "node:module";
import { mkdtempSync } from "node:fs";
import path from "node:path";

const require = createRequire(path.join(process.env.PLAYWRIGHT_DIR, "package.json"));
const { chromium } = require("playwright-core");

export function check(cond, what) {
  if (!cond) {
    throw new Error("check failed: " + what);
  }
  console.log("ok - " + what);
}

export async function openLoopbackBrowser(workDir) {
  const context = await chromium.launchPersistentContext(mkdtempSync(path.join(workDir, "chromium-profile-")), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: false,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 900 },
  });
  const outside = [];
  await context.route("**/*", (route) => {
    const host = new URL(route.request().url()).hostname;
    if (host === "127.0.0.1" || host === "localhost" || host === "[::1]") {
      return route.continue();
    }
    outside.push(route.request().url());
    return route.abort();
  });
  return { context, outside };
}

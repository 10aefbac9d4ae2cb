// The technician's site page in a real browser, against a running agent: first-time setup with the one-time code,
// the settings page's link to the site page, the values and states refreshed without a reload, the charts of the
// last day with the mains failure shaded, a screenshot on a laptop and on a phone.
// Arguments: BASE_URL SHOT_DIR WORK_DIR (the agent's working folder). Exits non-zero on the first failed check.
// Only loopback is reachable: any other request is aborted and fails the run.
import { readFileSync } from "node:fs";
import path from "node:path";

import { check, openLoopbackBrowser } from "./browser.mjs";

const [base, shotDir, workDir] = process.argv.slice(2);

const { context, outside } = await openLoopbackBrowser(workDir);

const value = (page, id) => page.textContent(`[data-id="${id}"] .value`);
const state = (page, id) => page.getAttribute(`[data-id="${id}"]`, "data-state");

try {
  const page = await context.newPage();
  let reloads = 0;
  page.on("load", () => reloads++);

  // The site page is behind the login; a fresh agent asks for its setup code first.
  await page.goto(base + "/site");
  check(new URL(page.url()).pathname === "/login", "the site page asks for a login");
  const code = readFileSync(path.join(workDir, "setup-code.txt"), "utf8").trim();
  await page.fill("#setup_code", code);
  await page.fill("#login_username", "technician");
  await page.fill("#login_password", "S1te pass");
  await Promise.all([page.waitForURL(base + "/", { timeout: 30000 }), page.click("#submit")]);
  await Promise.all([page.waitForURL(base + "/site"), page.click("#site-link")]);
  check((await page.textContent("#heading")).includes("Site"), "the settings page links to the site page");

  // Values arrive from the agent and keep being refreshed without a page reload.
  const loadsBefore = reloads;
  await page.waitForFunction(
    () => {
      const v = document.querySelector('[data-id="ups.input"] .value');
      return v && v.textContent === "229.0 V";
    },
    null,
    { timeout: 60000 },
  );
  for (const id of ["broker", "backend", "nvr.state", "serial.port"]) {
    await page.waitForSelector(`[data-id="${id}"][data-state="ok"]`, { timeout: 60000 });
  }
  check(true, "broker, backend, recorder and serial line OK");
  check((await value(page, "ups.battery")) === "100 %", "battery percentage with its unit");
  check((await value(page, "nvr.family")) === "hikvision", "recorder family");
  check(["ok", "unknown"].includes(await state(page, "sensor.humidity")), "humidity has a state");
  const first = await page.textContent("#updated");
  await page.waitForFunction((before) => document.getElementById("updated").textContent !== before, first, {
    timeout: 15000,
  });
  check(reloads === loadsBefore, "refreshed without reloading the page (" + first + " then later)");
  check((await page.locator(".site-row .badge").count()) > 20, "every value carries its state");

  // The charts: drawn by the agent, a day wide, the mains failure shaded.
  await page.waitForFunction(() => {
    const img = document.getElementById("charts");
    return img.complete && img.naturalWidth > 0;
  });
  const svg = await page.evaluate(async () => (await fetch("/site/charts.svg")).text());
  check(svg.startsWith("<svg"), "the charts are an SVG image");
  check(svg.includes('class="mains"'), "a mains failure shows as a shaded span");
  check((svg.match(/class="line"/g) || []).length >= 3, "battery, input voltage and temperature lines");
  await page.screenshot({ path: path.join(shotDir, "site.png"), fullPage: true });

  // On a phone.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(500);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 1, "no sideways scrolling on a phone (" + overflow + " px)");
  await page.screenshot({ path: path.join(shotDir, "site-phone.png"), fullPage: true });

  // Logged out, the page's data are refused and the page goes back to the login.
  await page.setViewportSize({ width: 1280, height: 900 });
  const status = await page.evaluate(async () => {
    await fetch("/logout");
    return (await fetch("/site.json")).status;
  });
  check(status === 401, "the data need the grant");
  await page.waitForURL(base + "/login", { timeout: 15000 });
  check(true, "the page returns to the login once the grant is gone");

  check(outside.length === 0, "nothing fetched from outside (" + outside.join(", ") + ")");
} finally {
  await context.close();
}

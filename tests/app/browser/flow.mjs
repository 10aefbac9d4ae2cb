// The web console in a real browser: setup with its one-time code, login, the SPC-only login URL, a settings
// change, logout.
// Arguments: BASE_URL SHOT_DIR WORK_DIR. A screenshot of each page goes to SHOT_DIR. Exits non-zero on the
// first failed check. Only loopback is reachable: any other request is aborted and fails the run.
import { readFileSync, existsSync } from "node:fs";
import path from "node:path";

import { check, openLoopbackBrowser } from "./browser.mjs";

const [base, shotDir, workDir] = process.argv.slice(2);
const user = "technician";
const password = "S1te pass <&>";
const newNvr = "192.168.77.64";

const { context, outside } = await openLoopbackBrowser(workDir);

try {
  const page = await context.newPage();
  const failed = [];
  page.on("response", (r) => {
    if (r.url().includes("/assets/") && r.status() !== 200) {
      failed.push(r.url() + " " + r.status());
    }
  });

  // Fresh installation: "/" leads to the setup form.
  await page.goto(base + "/");
  check(new URL(page.url()).pathname === "/login", "GET / redirects to /login");
  check((await page.title()) === "PI admin controller", "browser title");
  check((await page.textContent("#title")).includes("Setup Login Credentials"), "setup heading");
  await page.evaluate(() => document.fonts.ready);
  const navBg = await page.$eval("nav.navbar", (e) => getComputedStyle(e).backgroundColor);
  check(navBg === "rgb(33, 37, 41)", "toolkit styles applied from the agent (" + navBg + ")");
  check(await page.evaluate(() => document.fonts.check("16px bootstrap-icons")), "icon font loaded from the agent");
  await page.screenshot({ path: path.join(shotDir, "01-setup.png"), fullPage: true });

  // First-time setup asks for the one-time code the agent wrote into its working folder.
  const codeFile = path.join(workDir, "setup-code.txt");
  const code = readFileSync(codeFile, "utf8").trim();
  check(await page.isVisible("#setup_code"), "setup asks for the setup code");
  await page.fill("#setup_code", "WRONG-CODE");
  await page.fill("#login_username", user);
  await page.fill("#login_password", password);
  await page.click("#submit");
  await page.waitForSelector("#notice");
  check((await page.textContent("#notice")).includes("setup code is wrong"), "a wrong setup code is refused");
  await page.fill("#setup_code", code);
  await page.fill("#login_username", user);
  await page.fill("#login_password", password);
  await Promise.all([page.waitForURL(base + "/", { timeout: 30000 }), page.click("#submit")]);
  check((await page.textContent("#heading")).includes("Settings"), "setup opens the settings page");
  check(!existsSync(codeFile), "the setup code file is gone once the account exists");
  await page.screenshot({ path: path.join(shotDir, "02-settings.png"), fullPage: true });

  // Logout and log in again with the new credentials.
  await Promise.all([page.waitForURL(base + "/login"), page.click("#logout")]);
  check((await page.textContent("#title")).includes("Enter Login Credentials"), "login heading after setup");
  await page.screenshot({ path: path.join(shotDir, "03-login.png"), fullPage: true });
  await page.fill("#login_username", user);
  await page.fill("#login_password", "wrong");
  await Promise.all([page.waitForURL(base + "/login"), page.click("#submit")]);
  check(new URL(page.url()).pathname === "/login", "a wrong password stays on the login page");
  await page.fill("#login_username", user);
  await page.fill("#login_password", password);
  await Promise.all([page.waitForURL(base + "/", { timeout: 30000 }), page.click("#submit")]);

  // The login URL is editable only while SPC is the chosen type; the stored choice is preselected.
  check((await page.inputValue("#nvr_type")) === "hikvision", "stored NVR type preselected");
  check(await page.$eval("#login_url", (e) => e.readOnly), "login URL read-only for Hikvision");
  await page.selectOption("#nvr_type", "spc");
  check(!(await page.$eval("#login_url", (e) => e.readOnly)), "login URL editable for SPC");
  await page.screenshot({ path: path.join(shotDir, "04-spc.png"), fullPage: true });
  await page.selectOption("#nvr_type", "huawei");
  check(await page.$eval("#login_url", (e) => e.readOnly), "login URL read-only again for Huawei");
  await page.selectOption("#nvr_type", "hikvision");

  // Change the NVR address and save.
  await page.fill("#nvr_ip", newNvr);
  await Promise.all([page.waitForURL(base + "/"), page.click("#save")]);
  check((await page.inputValue("#nvr_ip")) === newNvr, "saved NVR address shown");
  check((await page.inputValue("#nvr_password")) === "", "passwords shown empty");
  await page.screenshot({ path: path.join(shotDir, "05-saved.png"), fullPage: true });

  // A second browser without the token is sent to the login page; the first one stays in.
  const second = await openLoopbackBrowser(workDir);
  const otherPage = await second.context.newPage();
  await otherPage.goto(base + "/");
  check(new URL(otherPage.url()).pathname === "/login", "a second browser is redirected to /login");
  outside.push(...second.outside);
  await second.context.close();
  await page.reload();
  check(new URL(page.url()).pathname === "/", "the first browser stays in");

  // Logout ends the grant.
  await Promise.all([page.waitForURL(base + "/login"), page.click("#logout")]);
  await page.goto(base + "/");
  check(new URL(page.url()).pathname === "/login", "after logout / redirects to /login");
  await page.screenshot({ path: path.join(shotDir, "06-logged-out.png"), fullPage: true });

  check(failed.length === 0, "every asset served (" + failed.join(", ") + ")");
  check(outside.length === 0, "nothing fetched from outside (" + outside.join(", ") + ")");
} finally {
  await context.close();
}

// A person's whole flow through the web app in headless Chromium, against a
// service started on a fixed clock with a fresh database (tests/app starts
// both and runs this script). Fails on any console error that the flow did
// not provoke on purpose, any page error, any failed request, any request
// leaving this machine, and any accessibility violation above moderate.
// Saves a screenshot of each main screen in SCREENS_DIR.
//
//   APP_URL=http://127.0.0.1:PORT/app SCREENS_DIR=... WORK_DIR=... node web/test/flow.mjs
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

const appUrl = process.env.APP_URL;
if (!appUrl) throw new Error("APP_URL is not set");
const origin = new URL(appUrl).origin;
const screens = process.env.SCREENS_DIR || join(process.cwd(), "build", "app-screens");
const work = process.env.WORK_DIR || mkdtempSync(join(tmpdir(), "app-flow-"));
mkdirSync(screens, { recursive: true });
const downloads = join(work, "downloads");
mkdirSync(downloads, { recursive: true });
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

function chromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  } catch {
    return "/usr/bin/chromium";
  }
}

const step = (text) => console.log(`-- ${new Date().toISOString().slice(11, 19)} ${text}`);
const problems = [];
const fail = (text) => {
  problems.push(text);
  console.log("PROBLEM: " + text);
};
function check(cond, text) {
  if (!cond) throw new Error("check failed: " + text);
}

// Refusals the flow provokes on purpose: Chromium logs each answer of 400 and
// above as a console error, and those alone are let through, each once.
let expected = [];
const expect = (status, path) => expected.push({ status, path });

const profile = join(work, "profile");
const browser = await puppeteer.launch({
  executablePath: chromium(),
  headless: false, // the flag is given below, as for every Chromium this project runs
  userDataDir: profile,
  // A browser call that hangs fails the flow instead of holding it; generous,
  // since a loaded machine (sanitizer builds beside it) slows every call.
  protocolTimeout: 180000,
  args: [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--lang=en-US",
    ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
  ],
});

let page;
try {
  page = await browser.newPage();
  page.setDefaultTimeout(60000);
  await page.setViewport({ width: 1280, height: 900 });
  // Dates show in the browser's zone, which need not be the service's.
  await page.emulateTimezone("America/New_York");
  const cdp = await browser.target().createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });

  const statuses = new Map(); // url -> last status, to match network console errors
  page.on("response", (r) => statuses.set(r.url(), r.status()));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const text = m.text();
    const at = m.location()?.url ?? "";
    const status = /status of (\d+)/.exec(text)?.[1];
    if (status) {
      const i = expected.findIndex((e) => e.status === Number(status) && new URL(at, origin).pathname.endsWith(e.path));
      if (i >= 0) {
        expected.splice(i, 1);
        return;
      }
    }
    fail(`console error: ${text} (${at})`);
  });
  page.on("pageerror", (e) => fail("page error: " + e.message));
  page.on("requestfailed", (r) => {
    // A file handed to the browser as a download is no request of the network.
    if (r.url().startsWith("blob:")) return;
    fail(`request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on("request", (r) => {
    const u = r.url();
    if (u.startsWith("data:") || u.startsWith("blob:")) return;
    if (new URL(u).origin !== origin) fail("request off the page's origin: " + u);
  });

  const token = () => page.evaluate(() => sessionStorage.getItem("token"));
  // The API straight, with the person's token, to check what was stored.
  const api = async (path) => {
    const t = await token();
    const r = await fetch(origin + "/" + path, { headers: { Authorization: "Bearer " + t } });
    check(r.ok, `GET ${path} answered ${r.status}`);
    return r.json();
  };
  const text = (sel) => page.$eval(sel, (e) => e.textContent.trim());
  const waitText = (sel, want, timeout = 60000) =>
    page.waitForFunction(
      (s, w) => [...document.querySelectorAll(s)].some((e) => e.textContent.includes(w)),
      { timeout, polling: 100 },
      sel,
      want,
    );
  // A screen is ready once its heading holds the focus it takes on arrival;
  // typing before then would lose keys to that move.
  const heading = (want) =>
    page.waitForFunction(
      (w) => {
        const h = document.querySelector("h1");
        return h !== null && h.textContent.includes(w) && document.activeElement === h;
      },
      { timeout: 60000, polling: 100 },
      want,
    );
  // Sets an input as typing would, for the kinds that typing cannot fill
  // independently of the locale (date and time pickers).
  const setValue = (sel, value) =>
    page.$eval(
      sel,
      (e, v) => {
        const proto = e instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, "value").set.call(e, v);
        e.dispatchEvent(new Event("input", { bubbles: true }));
        e.dispatchEvent(new Event("change", { bubbles: true }));
      },
      value,
    );
  // The field may come with a render that has not happened yet (an inline
  // form opened by a click).
  const fill = async (sel, value) => {
    await page.waitForSelector(sel, { visible: true });
    await page.$eval(sel, (e) => {
      e.value = "";
    });
    await page.type(sel, value);
  };
  // Screens fill their pickers after they show (catalogues, wallets): wait
  // for the option rather than read the list once.
  const choose = async (sel, label) => {
    const handle = await page
      .waitForFunction(
        (s, l) => {
          const e = document.querySelector(s);
          return e ? ([...e.options].find((o) => o.textContent.trim() === l)?.value ?? null) : null;
        },
        { timeout: 60000, polling: 100 },
        sel,
        label,
      )
      .catch(() => null);
    check(handle !== null, `${sel} has no option ${label}`);
    await page.select(sel, await handle.jsonValue());
  };
  // Clicks once the element is there: screens load their data after they show.
  const press = async (sel, options) => {
    await page.waitForSelector(sel, { visible: true });
    await page.click(sel, options);
  };
  const submit = (formSel) => press(`${formSel} button[type=submit]`);
  const axe = async (name) => {
    if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
    const result = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ["violations"] });
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(" ")) }));
    });
    for (const v of result)
      if (v.impact === "serious" || v.impact === "critical")
        fail(`axe on ${name}: ${v.impact} ${v.id} (${v.help}) at ${v.nodes.slice(0, 3).join(", ")}`);
  };
  const shot = async (name) => {
    await axe(name);
    await page.screenshot({ path: join(screens, name + ".png"), fullPage: true });
  };

  // ---- sign-in and registration
  step("open the app");
  const first = await page.goto(appUrl, { waitUntil: "networkidle0" });
  check(first.status() === 200, "GET /app answered " + first.status());
  const policy = first.headers()["content-security-policy"] ?? "";
  check(policy.includes("default-src 'none'") && policy.includes("connect-src 'self'"), "policy: " + policy);
  await heading("Household books");
  await shot("signin");

  step("register");
  await fill("#register-username", "Alice");
  await fill("#register-email", "alice@example.org");
  await fill("#register-password", "correct horse");
  await submit("section[aria-labelledby=register-title] form");
  await waitText("[role=status]", "is ready");

  step("a wrong password is refused beside its field");
  check((await page.$eval("#login-email", (e) => e.value)) === "alice@example.org", "the email is carried over");
  await fill("#login-password", "wrong");
  expect(400, "/v1/auth/login");
  await submit("section[aria-labelledby=signin-title] form");
  await waitText("#login-password-error", "Incorrect password");

  step("sign in");
  await fill("#login-password", "correct horse");
  await submit("section[aria-labelledby=signin-title] form");
  await heading("Wallets");
  check((await token())?.length > 20, "the token is kept in sessionStorage");
  check((await page.evaluate(() => document.cookie + localStorage.length)) === "0", "no cookie, nothing in localStorage");

  // ---- wallets
  step("two wallets, one created by keyboard alone, one renamed");
  await fill("#wallet-name", "Household");
  await submit("section[aria-labelledby=new-wallet-title] form");
  await waitText("table.wallets th a", "Household");
  await page.focus("#wallet-name");
  await page.keyboard.type("Savings");
  await page.keyboard.press("Enter");
  await waitText("table.wallets th a", "Savings");
  await press("button[aria-label='Rename Savings']");
  await fill("input[id^=rename-]", "Holiday savings");
  await page.keyboard.press("Enter");
  await waitText("table.wallets th a", "Holiday savings");
  const wallets = (await api("v1/wallet")).items;
  check(wallets.length === 2, "two wallets stored");
  const household = wallets.find((w) => w.name === "Household");

  // ---- transactions
  step("transactions: a gain, an expense, a refused amount");
  await press(`a[href='#/wallet/${household.id}']`);
  await heading("Household");
  await choose("#new-tx-type", "Gain");
  await fill("#new-tx-amount", "2500");
  await fill("#new-tx-description", "Salary");
  await submit("section[aria-labelledby=new-tx-title] form");
  await waitText("table.transactions td", "Salary");
  const salarySeen = Date.now();
  await choose("#new-tx-type", "Expense");
  await fill("#new-tx-amount", "30,5");
  await fill("#new-tx-description", "Groceries");
  await submit("section[aria-labelledby=new-tx-title] form");
  await waitText("table.transactions td", "Groceries");
  await fill("#new-tx-amount", "1e39");
  await fill("#new-tx-description", "Too much");
  expect(400, "/v1/transaction");
  await submit("section[aria-labelledby=new-tx-title] form");
  await waitText("#new-tx-amount-error", "Invalid amount");

  step("a double-clicked submit books once");
  await fill("#new-tx-amount", "4.2");
  await fill("#new-tx-description", "Bakery");
  await press("section[aria-labelledby=new-tx-title] button[type=submit]", { count: 2 });
  await waitText("table.transactions td", "Bakery");
  let stored = (await api(`v1/transaction?walletId=${household.id}&rpp=100`)).items;
  check(stored.filter((t) => t.description === "Bakery").length === 1, "Bakery is stored once");
  check(!stored.some((t) => t.description === "Too much"), "the refused amount stored nothing");

  step("a 429 makes the form wait, a 503 asks to try again; the retries keep the key and book once");
  await page.setRequestInterception(true);
  const keys = [];
  const answers = [
    { status: 429, headers: { "Retry-After": "2" }, body: { errorCode: "429001", message: "Too many requests", statusCode: 429 } },
    { status: 503, headers: {}, body: { errorCode: "503001", message: "Database unavailable", statusCode: 503 } },
  ];
  const intercept = (r) => {
    if (r.isInterceptResolutionHandled()) return;
    if (r.method() === "POST" && new URL(r.url()).pathname === "/v1/transaction") {
      keys.push(r.headers()["idempotency-key"]);
      const a = answers.shift();
      if (a)
        return r.respond({
          status: a.status,
          headers: a.headers,
          contentType: "application/json; charset=utf-8",
          body: JSON.stringify(a.body),
        });
    }
    r.continue();
  };
  page.on("request", intercept);
  const txSubmit = "section[aria-labelledby=new-tx-title] button[type=submit]";
  await fill("#new-tx-amount", "12");
  await fill("#new-tx-description", "Pharmacy");
  expect(429, "/v1/transaction");
  await submit("section[aria-labelledby=new-tx-title] form");
  // One condition: the wait lasts only the 2 s of Retry-After, which a loaded
  // machine can spend between two separate reads.
  const waited = await page
    .waitForFunction(
      (s) => {
        const b = document.querySelector(s);
        return b !== null && b.textContent.includes("Wait") && b.disabled;
      },
      { timeout: 60000, polling: 50 },
      txSubmit,
    )
    .then(() => true, () => false);
  check(waited, "the form waits");
  await waitText(txSubmit, "Add transaction");
  expect(503, "/v1/transaction");
  await submit("section[aria-labelledby=new-tx-title] form");
  await waitText("section[aria-labelledby=new-tx-title] [role=alert]", "Try again");
  await submit("section[aria-labelledby=new-tx-title] form");
  await waitText("table.transactions td", "Pharmacy");
  page.off("request", intercept);
  await page.setRequestInterception(false);
  check(keys.length === 3 && keys[0] && keys.every((k) => k === keys[0]), "the retries carried the same key: " + keys.join(", "));

  step("edit a transaction");
  await press("button[aria-label^='Edit Groceries']");
  await waitText("h2", "Edit transaction");
  await fill("#edit-tx-amount", "31.75");
  await submit("section[aria-labelledby=edit-tx-title] form");
  await waitText("table.transactions td.num", "31.75");
  stored = (await api(`v1/transaction?walletId=${household.id}&rpp=100`)).items;
  check(stored.find((t) => t.description === "Groceries").amount === 31.75, "the edit is stored");
  // The service's clock runs at the real rate from its own start: its offset
  // is read from the transaction it dated itself.
  const offset = new Date(stored.find((t) => t.description === "Salary").transactionDate).getTime() - salarySeen;

  // ---- a daily subscription that catches up
  step("a daily subscription: past occurrences at once, the next one on a later read");
  await press("a[href='#/subscriptions']");
  await heading("Subscriptions");
  await page.waitForFunction(() => document.querySelectorAll("#sub-type option").length > 0);
  await choose("#sub-wallet", "Household");
  await fill("#sub-description", "Coffee");
  await choose("#sub-txtype", "Expense");
  await fill("#sub-amount", "3");
  await choose("#sub-type", "Daily");
  // Three days back, at a whole minute 20 to 80 seconds ahead of the
  // service's now: three occurrences are due at once, the fourth soon after.
  const start = new Date(Math.ceil((Date.now() + offset + 20000) / 60000) * 60000 - 3 * 86400000);
  const local = await page.evaluate((ms) => {
    const d = new Date(ms);
    const p = (n) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
  }, start.getTime());
  await setValue("#sub-start", local);
  await submit("section[aria-labelledby=new-sub-title] form");
  await waitText("td", "Coffee");
  const coffee = async () =>
    (await api(`v1/transaction?walletId=${household.id}&rpp=100`)).items.filter((t) => t.description === "Coffee").length;
  check((await coffee()) === 3, "three occurrences at once, not " + (await coffee()));
  await shot("subscriptions");

  await press(`a[href='#/wallets']`);
  await press(`a[href='#/wallet/${household.id}']`);
  await heading("Household");
  await choose("#tx-rpp", "5");
  await waitText(".pager span", "Page 1 of 2");
  // The shorter page must have arrived, or the click lands where the button
  // was before the table shrank.
  await page.waitForFunction(() => document.querySelectorAll("table.transactions tbody tr").length === 5, { polling: 100 });
  await press(".pager button:last-of-type");
  await waitText(".pager span", "Page 2 of 2");
  await choose("#tx-sort", "Amount, largest first");
  await waitText("table.transactions tbody tr:first-child td.num", "2,500.00");
  check((await text(".pager span")).startsWith("Page 1 of 2"), "a new order starts at page 1");
  await choose("#tx-rpp", "20");
  await choose("#tx-sort", "Date, newest first");
  // Each read of the list catches up; the fourth occurrence shows once due.
  const deadline = Date.now() + 150000;
  for (;;) {
    const rows = await page.$$eval("table.transactions td", (tds) => tds.filter((td) => td.textContent.startsWith("Coffee")).length);
    if (rows === 4) break;
    check(Date.now() < deadline, "the fourth occurrence never showed; rows: " + rows);
    await new Promise((r) => setTimeout(r, 2000));
    await press(`a[href='#/wallets']`);
    await heading("Wallets");
    await press(`a[href='#/wallet/${household.id}']`);
    await waitText("table.transactions td", "Salary");
  }
  await shot("transactions");

  step("end the subscription");
  await press("a[href='#/subscriptions']");
  await press("button[aria-label='End Coffee']");
  await submit("form.confirm");
  // The button hides while the confirmation asks, so only the confirmation
  // gone (the write answered) and the reloaded row without its button show
  // the end stored.
  await page.waitForFunction(
    () => !document.querySelector("form.confirm") && !document.querySelector("button[aria-label='End Coffee']"),
    { timeout: 60000, polling: 100 },
  );
  const sub = (await api("v1/subscription")).items[0];
  check(sub.hasEnd === true, "the subscription has an end");

  // ---- header
  step("the header and each wallet's month");
  await press("a[href='#/wallets']");
  await heading("Wallets");
  const header = await api(`v1/wallet/wallet-header?walletId=${household.id}`);
  const want = await page.evaluate(
    (v) => new Intl.NumberFormat(undefined, { style: "currency", currency: "USD" }).format(v),
    header.currentBalance,
  );
  await waitText("table.wallets td.num", want);
  const all = await api("v1/wallet/wallet-header");
  // The balances of all wallets come with their own read, apart from the
  // table's: each is waited for until it shows what the API says.
  for (const [key, label] of [["lastMonth", "last month"], ["currentBalance", "this month"], ["nextMonth", "next month"]]) {
    const expectedText = await page.evaluate(
      (v) => new Intl.NumberFormat(undefined, { style: "currency", currency: "USD" }).format(v),
      all[key],
    );
    const shownOf = (l) =>
      [...document.querySelectorAll(".balances dt")].find((d) => d.textContent.includes(l))?.nextElementSibling.textContent;
    const matched = await page
      .waitForFunction(
        (l, w) =>
          [...document.querySelectorAll(".balances dt")].find((d) => d.textContent.includes(l))?.nextElementSibling
            .textContent === w,
        { timeout: 60000, polling: 100 },
        label,
        expectedText,
      )
      .then(() => true, () => false);
    const shown = await page.evaluate(shownOf, label);
    check(matched, `${label}: shows ${shown}, the API says ${all[key]}`);
  }
  await shot("wallets");

  step("on a phone-sized screen");
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  await page.reload({ waitUntil: "networkidle0" });
  await heading("Wallets");
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  check(overflow <= 0, `the page is ${overflow}px wider than a phone`);
  await shot("wallets-phone");
  await page.setViewport({ width: 1280, height: 900 });

  // ---- forecast
  step("the forecast chart, its hover and its table");
  await press("a[href='#/forecast']");
  await heading("Forecast");
  await page.waitForSelector(".chart canvas");
  const forecast = await api("v1/wallet/forecast");
  const over = await page.$(".chart .u-over");
  const box = await over.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForFunction(() => {
    const v = document.querySelectorAll(".u-legend .u-value");
    return v.length >= 2 && v[1].textContent.includes("$");
  });
  await press(".points summary");
  const rows = await page.$$eval(".points tbody tr", (t) => t.length);
  check(rows === forecast.points.length, `the table has ${rows} rows for ${forecast.points.length} points`);
  await shot("forecast");
  step("a refused range shows beside its field");
  await setValue("#fc-from", "2024-03-01");
  await setValue("#fc-to", "2024-02-01");
  expect(400, "/v1/wallet/forecast");
  await submit("form.toolbar");
  await waitText("#fc-to-error", "Invalid forecast range");

  // ---- export and import
  step("export as CSV");
  await press("a[href='#/transfer']");
  await heading("Import and export");
  await page.waitForFunction(() => document.querySelectorAll("#export-wallet option").length === 3);
  await choose("#export-wallet", "Household");
  await submit("section[aria-labelledby=export-title] form");
  await waitText("[role=status]", "Saved transactions.csv");
  const file = join(downloads, "transactions.csv");
  const until = Date.now() + 60000;
  while (!existsSync(file) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  const csv = readFileSync(file, "utf8").trim().split(/\r?\n/);
  check(csv[0] === "id,date,walletId,wallet,type,amount,description,subscriptionId", "CSV header: " + csv[0]);
  check(csv.length === 1 + 8, `the export has ${csv.length - 1} rows`);

  step("import: a bad row is shown with its number, then the fixed file goes in");
  await choose("#import-wallet", "Holiday savings");
  const bad = join(work, "bank.csv");
  writeFileSync(bad, "date,type,amount,description,externalId\n2024-01-02T10:00:00Z,gain,100,Gift,b1\n2024-01-03T10:00:00Z,expence,45.5,Train,b2\n2024-01-04T10:00:00Z,expense,20,Hotel,b3\n");
  const input = await page.$("#import-file");
  await input.uploadFile(bad);
  expect(400, "/v1/transaction/import");
  await submit("section[aria-labelledby=import-title] form");
  await page.waitForSelector("table.row-errors");
  const refusedRows = await page.$$eval("table.row-errors tbody tr", (t) => t.map((r) => r.firstElementChild.textContent.trim()));
  check(refusedRows.length === 1 && refusedRows[0] === "2", "refused rows: " + refusedRows.join(","));
  await shot("transfer");
  const fixed = join(work, "bank-fixed.csv");
  writeFileSync(fixed, readFileSync(bad, "utf8").replace(",expence,", ",expense,"));
  await input.uploadFile(fixed);
  await submit("section[aria-labelledby=import-title] form");
  await waitText("[role=status]", "Imported 3 rows");
  const holiday = wallets.find((w) => w.name === "Holiday savings");
  check((await api(`v1/transaction?walletId=${holiday.id}`)).totalRecords === 3, "three rows imported");

  // ---- sign out, a stale token, deactivate
  step("sign out and back in");
  await press("header.top button");
  await heading("Household books");
  check((await token()) === null, "signing out forgets the token");
  await fill("#login-email", "alice@example.org");
  await fill("#login-password", "correct horse");
  await submit("section[aria-labelledby=signin-title] form");
  await heading("Wallets");

  step("a token the service refuses sends the person to the sign-in form");
  // The screen reads each wallet's month after its list: all of that must
  // have been answered, or a read sent after the swap below signs out before
  // the reload, which then starts signed out without saying why.
  await page.waitForFunction(
    () => {
      const shown = [...document.querySelectorAll("table.wallets td.num, .balances dd")].map((e) => e.textContent);
      return document.querySelectorAll("table.wallets td.num").length === 2 && !shown.some((t) => t.includes("…"));
    },
    { timeout: 60000, polling: 100 },
  );
  await page.evaluate(() => sessionStorage.setItem("token", "not-a-token"));
  expect(401, "/v1/wallet/wallet-header");
  expect(401, "/v1/wallet");
  await page.reload({ waitUntil: "networkidle0" });
  await waitText("[role=status]", "Sign in again");
  await heading("Household books");
  await fill("#login-email", "alice@example.org");
  await fill("#login-password", "correct horse");
  await submit("section[aria-labelledby=signin-title] form");
  await heading("Wallets");

  step("deactivate after a confirmation");
  await press("a[href='#/account']");
  await heading("Account");
  await press("button.danger");
  await waitText("[role=alert]", "Really deactivate");
  await shot("account");
  await submit("section[aria-labelledby=deactivate-title] form");
  await waitText("[role=status]", "deactivated");
  await heading("Household books");
  await fill("#login-email", "alice@example.org");
  await fill("#login-password", "correct horse");
  expect(400, "/v1/auth/login");
  await submit("section[aria-labelledby=signin-title] form");
  await waitText(".error", "User is deactivated");

  // The 401s of the stale token may be fewer than allowed (one screen's
  // reads), never more; every other provoked refusal must have come.
  const missing = expected.filter((e) => e.status !== 401);
  if (missing.length) fail("provoked refusals that never came: " + JSON.stringify(missing));
} catch (e) {
  fail(e.stack || String(e));
  if (page) await page.screenshot({ path: join(screens, "failure.png"), fullPage: true }).catch(() => {});
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}

console.log(`screens: ${readdirSync(screens).join(", ")} in ${screens}`);
if (problems.length) {
  console.log(`${problems.length} problem(s)`);
  process.exit(1);
}
console.log("flow passed");

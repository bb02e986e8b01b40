// Headless Chromium against two running consoles (plain and Digest login), driven by the browser
// test (browser_test.cpp), which starts them and hands over what this script needs as JSON.
// Prints one line per case and "N passed, M failed"; exits 77 when Chromium cannot run here.
"use strict";
const { chromium } = require("playwright-core");

const cfg = JSON.parse(process.argv[2]);
const results = [];

async function check(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push(true);
    console.log("ok - " + name + " (" + (Date.now() - t0) + " ms)");
  } catch (e) {
    results.push(false);
    console.log("not ok - " + name + ": " + (e && e.stack ? e.stack : e));
  }
}

function expect(cond, what) {
  if (!cond) throw new Error(what);
}

// A fetch made by the page itself, with its cookies: status and body text.
function pageFetch(page, url, init) {
  return page.evaluate(async ([u, i]) => {
    const r = await fetch(u, i || {});
    return { status: r.status, text: await r.text() };
  }, [url, init]);
}

async function loginPlain(context) {
  const page = await context.newPage();
  await page.goto(cfg.plain + "/");
  await page.fill("#login_name", cfg.user);
  await page.fill("#pwd", cfg.password);
  await Promise.all([page.waitForURL(cfg.plain + "/main"), page.click("#submit")]);
  return page;
}

(async () => {
  let browser;
  try {
    browser = await chromium.launch({ executablePath: cfg.chromium, headless: true });
  } catch (e) {
    console.log("chromium cannot run here: " + e.message.split("\n")[0]);
    process.exit(77);
  }
  const dialogs = [];
  // Pages are what costs here (a renderer each): one browser, few contexts, each used for
  // several cases in turn.
  const user = await browser.newContext();
  let userPage;
  const anon = await browser.newContext();
  const anonPage = await anon.newPage();
  anonPage.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  await anonPage.addInitScript(() => { window.__xss = 0; });

  await check("plain login reaches the main page with the user's name", async () => {
    userPage = await loginPlain(user);
    await userPage.waitForFunction(() => document.getElementById("user").textContent !== "");
    expect((await userPage.textContent("#user")) === cfg.user, "user name shown");
    // the texts fill their labels and leave the fields in them
    await userPage.waitForFunction(() => document.querySelector("[data-text=host]").textContent === "主机");
    for (const id of ["#host", "#port", "#app", "#stream"]) expect((await userPage.$(id)) !== null, id + " gone");
  });

  await check("the session cookie is HttpOnly, SameSite=Lax, Path=/ and not in document.cookie", async () => {
    const cookies = (await user.cookies()).filter((c) => c.name === "id");
    expect(cookies.length === 1, "one id cookie");
    const c = cookies[0];
    expect(c.httpOnly === true, "HttpOnly");
    expect(c.sameSite === "Lax", "SameSite " + c.sameSite);
    expect(c.path === "/", "Path " + c.path);
    expect(c.secure === false, "not Secure on plain HTTP");
    expect(c.expires > Date.now() / 1000 + 3500 && c.expires < Date.now() / 1000 + 3700, "Max-Age 3600");
    const visible = await userPage.evaluate(() => document.cookie);
    expect(!/(^|;\s*)id=/.test(visible), "document.cookie shows it: " + visible);
  });

  await check("a /v1 call with a session passes, without one it gets the 401 JSON", async () => {
    const withSession = await pageFetch(userPage, "/v1/server/statistic");
    expect(withSession.status === 200, "with session: " + withSession.status + " " + withSession.text);
    await anonPage.goto(cfg.plain + "/");
    const refused = await pageFetch(anonPage, "/v1/server/statistic");
    expect(refused.status === 401, "without session: " + refused.status);
    const body = JSON.parse(refused.text);
    expect(body.code === 401 && body.message === "The session has expired,please logout and login again", refused.text);
  });

  await check("a POST from a page of another origin on this host is refused", async () => {
    // The other origin: same host, another port. Chromium sends the Lax cookie along (same
    // site), so only the origin check stands between that page and a change.
    const evil = cfg.other_origin + "/evil.html";
    const target = cfg.plain + "/v1/apps/none/setting/save";
    const page = await user.newPage();
    await page.route(evil, (route) =>
      route.fulfill({
        contentType: "text/html",
        body: '<form id="f" method="POST" enctype="text/plain" action="' + target + '">' +
          '<input name=\'{"cdn_origin":false,"x":"\' value=\'"}\'></form><script>document.getElementById("f").submit()</script>',
      }));
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url() === target),
      page.goto(evil),
    ]);
    expect(response.status() === 403, "status " + response.status());
    const text = await response.text();
    expect(text === '{"code":403,"message":"cross-origin request refused"}', text);
    await page.close();
    // the console's own page may still post
    const own = await pageFetch(userPage, target, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    expect(own.status !== 403 && own.status !== 401, "own page: " + own.status);
  });

  await check("logout ends the session", async () => {
    await Promise.all([userPage.waitForURL(cfg.plain + "/"), userPage.click("#logout")]);
    expect((await pageFetch(userPage, "/v1/server/statistic")).status === 401, "/v1 after logout");
    expect(JSON.parse((await pageFetch(userPage, "/user")).text).user_name === "", "no user after logout");
    await userPage.goto(cfg.plain + "/main");
    expect(userPage.url() === cfg.plain + "/", "main page sends back to login");
  });

  await check("a wrong password is refused on the page and opens nothing", async () => {
    await anonPage.goto(cfg.plain + "/");
    await anonPage.fill("#login_name", cfg.user);
    await anonPage.fill("#pwd", "not-" + cfg.password);
    await anonPage.click("#submit");
    await anonPage.waitForFunction(() => document.getElementById("message").textContent !== "");
    expect((await anonPage.textContent("#message")) === "user login fail!", "message shown");
    expect((await pageFetch(anonPage, "/v1/apps")).status === 401, "no session");
  });

  await check("an expired session is no session", async () => {
    await anon.addCookies([{ name: "id", value: cfg.expired_cookie, url: cfg.plain + "/" }]);
    const main = await anonPage.goto(cfg.plain + "/main");
    expect(anonPage.url() === cfg.plain + "/", "redirected to the login page, at " + anonPage.url());
    expect(main.status() === 200, "login page served");
    expect(JSON.parse((await pageFetch(anonPage, "/user")).text).user_name === "", "no user");
    expect((await pageFetch(anonPage, "/v1/server/statistic")).status === 401, "/v1 refused");
    // the same state sealed now opens: it is the age that counts
    await anon.addCookies([{ name: "id", value: cfg.fresh_cookie, url: cfg.plain + "/" }]);
    expect(JSON.parse((await pageFetch(anonPage, "/user")).text).user_name === cfg.user, "fresh cookie opens");
    await anon.clearCookies();
  });

  await check("player pages with hostile path values run no script", async () => {
    const page = anonPage;
    const hostile = '<img src=x onerror="window.__xss=1;alert(1)">';
    const single = await page.goto(cfg.plain + "/player/hls/127.0.0.1/8000/live/" + encodeURIComponent(hostile));
    expect(single.status() === 200, "single page " + single.status());
    expect(single.headers()["content-type"] === "text/html; charset=utf-8", "content type");
    expect(single.headers()["x-content-type-options"] === "nosniff", "nosniff");
    expect((await page.evaluate(() => window.__xss)) === 0, "script ran on the single page");
    expect((await page.getAttribute("#player", "data-stream")) === hostile, "the name kept as text");
    expect((await page.textContent("h1")).includes(hostile), "the heading shows the name as text");
    // a host that is no host name is refused outright
    const badHost = await page.goto(cfg.plain + "/player/flv/" + encodeURIComponent('"><svg onload=alert(2)>') + "/8000/live/s");
    expect(badHost.status() === 400, "bad host " + badHost.status());
    // a layout whose titles and names are markup
    const multi = await page.goto(cfg.plain + "/player/hls/hostile.json");
    expect(multi.status() === 200, "multi page " + multi.status());
    expect((await page.evaluate(() => window.__xss)) === 0, "script ran on the multi page");
    const items = await page.$$eval("ul.streams li", (lis) => lis.map((li) => [li.textContent, li.dataset.app, li.dataset.stream]));
    expect(items.length === 1 && items[0][0] === hostile && items[0][1] === 'a"><script>alert(3)</script>', JSON.stringify(items));
    expect(dialogs.length === 0, "dialogs: " + dialogs.join(","));
  });
  await user.close();
  await anon.close();

  await check("Digest login with Chromium's own Digest answer", async () => {
    const context = await browser.newContext({ httpCredentials: { username: cfg.user, password: cfg.password } });
    const page = await context.newPage();
    await page.goto(cfg.digest + "/");
    expect((await page.textContent("#submit")) !== null, "the Digest login page");
    await Promise.all([page.waitForURL(cfg.digest + "/main"), page.click("#submit")]);
    await page.waitForFunction(() => document.getElementById("user").textContent !== "");
    expect((await page.textContent("#user")) === cfg.user, "user name shown");
    expect((await pageFetch(page, "/v1/server/statistic")).status === 200, "/v1 open after Digest login");
    const cookies = (await context.cookies()).filter((c) => c.name === "id");
    expect(cookies.length === 1 && cookies[0].httpOnly && cookies[0].sameSite === "Lax", "cookie attributes");
    await context.close();
  });

  await check("Digest login with a wrong password stays out", async () => {
    const context = await browser.newContext({ httpCredentials: { username: cfg.user, password: "not-" + cfg.password } });
    const page = await context.newPage();
    await page.goto(cfg.digest + "/");
    const auth = await pageFetch(page, "/user/auth", { method: "POST" });
    expect(auth.status === 401, "status " + auth.status);
    expect((await pageFetch(page, "/v1/server/statistic")).status === 401, "/v1 still closed");
    await context.close();
  });

  await browser.close();
  const passed = results.filter((r) => r).length;
  console.log(passed + " passed, " + (results.length - passed) + " failed");
  process.exit(passed === results.length ? 0 : 1);
})().catch((e) => {
  console.log("not ok - the run itself: " + (e && e.stack ? e.stack : e));
  process.exit(1);
});

// Drives the console's stream list and one device invitation in headless Chromium, as an operator
// would: pick a sort, load, page on, type a device and channel, invite.
// Usage: node console_stream.mjs <base url> <session cookie> <device id> <channel id>
// Prints one JSON line: what the page showed.
import { chromium } from 'playwright-core';

const [base, cookie, device, channel] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
const seen = {};
try {
  const context = await browser.newContext();
  const url = new URL(base);
  await context.addCookies([{name: 'id', value: cookie, domain: url.hostname, path: '/', httpOnly: true, sameSite: 'Lax'}]);
  const page = await context.newPage();
  const opened = await page.goto(base + '/static/console_stream_test.html');
  if (!opened.ok()) throw new Error('test page: ' + opened.status());

  const table = () => page.$$eval('#rows tr', trs => trs.map(tr => [...tr.children].map(td => td.textContent)));
  const pages = () => page.$eval('#pages', p => p.textContent);
  const settled = async (before) => {
    for (let i = 0; i < 100; i++) {
      const now = await pages() + JSON.stringify(await table());
      if (now !== before) return;
      await new Promise(r => setTimeout(r, 50));
    }
  };

  await page.selectOption('#direction', 'DOWN');
  let before = await pages() + JSON.stringify(await table());
  await page.click('#load');
  await settled(before);
  seen.first = {pages: await pages(), rows: await table()};

  before = await pages() + JSON.stringify(await table());
  await page.click('#next');
  await settled(before);
  seen.second = {pages: await pages(), rows: await table()};

  await page.fill('#device', device);
  await page.fill('#channel', channel);
  await page.click('#invite');
  await page.waitForFunction(() => document.getElementById('answer').textContent !== '', null, {timeout: 15000});
  seen.invite = await page.$eval('#answer', p => p.textContent);
} finally {
  await browser.close();
}
console.log(JSON.stringify(seen));

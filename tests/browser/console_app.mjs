// Drives the console's test page in headless Chromium: a session, a chunked upload with
// File.slice + fetch, the listing, a log file download and one setting change.
// Usage: node console_app.mjs <base url> <session cookie> <file to upload> <download dir>
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';

const [base, cookie, source, downloads] = process.argv.slice(2);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
try {
  const context = await browser.newContext({acceptDownloads: true});
  const url = new URL(base);
  // the console's session cookie, as a login leaves it
  await context.addCookies([{name: 'id', value: cookie, domain: url.hostname, path: '/', httpOnly: true, sameSite: 'Lax'}]);
  const page = await context.newPage();
  const opened = await page.goto(base + '/static/console_app_test.html');
  if (!opened.ok()) throw new Error('test page: ' + opened.status());

  const apps = await page.evaluate(() => call('GET', '/v1/apps'));
  check(apps.status === 200, `session: /v1/apps answered ${apps.status}`);
  check(await page.evaluate(() => document.cookie) === '', 'the session cookie is visible to scripts');

  await page.setInputFiles('#file', source);
  const up = await page.evaluate(() => uploadInChunks(document.getElementById('file').files[0], 'content', 1 << 20));
  check(up.chunks.length > 1, `only ${up.chunks.length} chunk(s)`);
  check(up.chunks.every(c => c.status === 200 && c.body.message === 'upload file success'),
        'a chunk was refused: ' + JSON.stringify(up.chunks));
  check(up.merge.status === 200 && up.merge.body.message === 'upload file success', 'merge: ' + JSON.stringify(up.merge));

  const name = path.basename(source);
  const listed = await page.evaluate(() => call('GET', '/v1/content/files/1?dir=content'));
  const entry = listed.body.list && listed.body.list.find(e => e.name === name);
  check(listed.status === 200 && entry && entry.size === fs.statSync(source).size && !entry.is_directory,
        'listing: ' + JSON.stringify(listed));

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#log')]);
  check(download.suggestedFilename() === 'sample.log', 'suggested name: ' + download.suggestedFilename());
  await download.saveAs(path.join(downloads, download.suggestedFilename()));

  const add = await page.evaluate(() => call('POST', '/v1/app', {app_name: 'webcam', source_type: 'RTMP_PUSH', app_type: 'live'}));
  check(add.status === 200, 'add app: ' + JSON.stringify(add));
  const save = await page.evaluate(() => call('POST', '/v1/apps/webcam/input/setting', {gop: true, stream_timeout: 77}));
  check(save.status === 200 && save.body.message === 'save app input setting success', 'save: ' + JSON.stringify(save));
  let read;
  for (let i = 0; i < 50; i++) {
    read = await page.evaluate(() => call('GET', '/v1/apps/webcam/input/setting'));
    if (read.status === 200 && read.body.data && read.body.data.stream_timeout === 77) break;
    await new Promise(r => setTimeout(r, 100));
  }
  check(read.body.data && read.body.data.stream_timeout === 77, 'setting not changed: ' + JSON.stringify(read));
} finally {
  await browser.close();
}
if (failures.length) {
  console.log(failures.join('\n'));
  process.exit(1);
}
console.log('ok');

// The launcher's embedded page in a real Chromium: what it shows for each host
// event and what it posts back to the host.
//
// Environment:
//   QUOR_PAGE            the page file (default: resources/launcher.html of this checkout)
//   QUOR_PAGE_ARTIFACTS  folder for the screenshot (default: ./artifacts)
//   QUOR_CHROMIUM        the browser (default: /usr/bin/chromium)

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const pagePath = path.resolve(process.env.QUOR_PAGE || path.join(here, '../../resources/launcher.html'));
const artifactsDir = path.resolve(process.env.QUOR_PAGE_ARTIFACTS || 'artifacts');
const chromiumPath = process.env.QUOR_CHROMIUM || '/usr/bin/chromium';
const pageUrl = pathToFileURL(pagePath).href;

// The page's clock is paused before the page loads, so every timer fires only
// when a test moves time on.
const START = new Date('2026-12-13T20:00:00Z').getTime();

let browser;
const tabs = new Map();  // one browser tab per kind of host, reloaded for every test

before(async () => {
  assert.ok(fs.existsSync(pagePath), `page not found: ${pagePath}`);
  assert.ok(fs.existsSync(chromiumPath), `browser not found: ${chromiumPath}`);
  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
});

// With `host`, a stand-in for the WebView2 bridge records every message the
// page posts; without it the page runs as in a plain browser.
async function browserTab(host) {
  if (tabs.has(host)) return tabs.get(host);
  const context = await browser.newContext({ viewport: { width: 1040, height: 640 }, locale: 'en-US' });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const tab = { page, errors: [], requests: [] };
  page.on('pageerror', (e) => tab.errors.push(e.message));
  page.on('request', (r) => tab.requests.push(r.url()));
  if (host) {
    await page.addInitScript(() => {
      window.__posted = [];
      window.chrome = window.chrome || {};
      window.chrome.webview = { postMessage: (m) => window.__posted.push(m) };
    });
  }
  // The clock's settings are replayed into every document the tab loads.
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + 60000);
  tabs.set(host, tab);
  return tab;
}

// Loads the page afresh.
async function openPage({ host = true } = {}) {
  const { page, errors, requests } = await browserTab(host);
  errors.length = 0;
  requests.length = 0;
  await page.goto(pageUrl);

  const ui = {
    page,
    errors,
    requests,
    async send(...events) {
      await page.evaluate((list) => list.forEach((e) => window.onHostEvent(e)), events);
    },
    // Posted messages after "ready", parsed. Each one must be a JSON text.
    async posted() {
      const raw = await page.evaluate(() => window.__posted.slice());
      raw.forEach((m) => assert.equal(typeof m, 'string', 'the page posts JSON text, not objects'));
      return raw.map((m) => JSON.parse(m)).slice(1);
    },
    async rawPosted() {
      return page.evaluate(() => window.__posted.slice());
    },
    text: (id) => page.evaluate((i) => document.getElementById(i).textContent, id),
    hidden: (id) => page.evaluate((i) => document.getElementById(i).hidden, id),
    fill: () => page.evaluate(() => parseFloat(document.getElementById('progFill').style.width)),
    play: () => page.evaluate(() => {
      const b = document.getElementById('btnPlay');
      return { disabled: b.disabled, label: b.textContent };
    }),
    // Select value ('' when nothing is selected), check box state or input text.
    value: (id) => page.evaluate((i) => {
      const el = document.getElementById(i);
      if (el.type === 'checkbox') return el.checked;
      if (el.tagName === 'SELECT') return el.selectedIndex < 0 ? '' : el.value;
      return el.value;
    }, id),
    tab: (name) => page.click(`.tab[data-tab="${name}"]`),
    assertNoScriptErrors() {
      assert.deepEqual(errors, [], 'script errors in the page');
    },
  };
  return ui;
}

// Runs one test on a fresh page and checks that the page raised no script error.
function pageTest(name, body, options) {
  test(name, async () => {
    const ui = await openPage(options);
    await body(ui);
    ui.assertNoScriptErrors();
  });
}

function telemetry(fields) {
  return {
    type: 'telemetry', phase: 'checking', mbps: 0.0, active_streams: 0,
    files_done: 0, files_total: 0, chunks_done: 0, chunks_total: 0,
    bytes_downloaded: 0, bytes_download_total: 0, bytes_raw_total: 0, bytes_saved_delta: 0,
    current_file: '', game_version: '', error: '', ...fields,
  };
}

// A complete "state" event as the launcher sends it for a default install.
function stateEvent(game = {}, prefs = {}) {
  return {
    type: 'state',
    game: {
      preset: 'high', width: 1280, height: 720, windowed: 1, borderless: 0,
      shadow: 1, water: 1, grass: 1, effect: 1, high_effect: 1, bgm: 1, sound_fx: 1,
      hp_num_show: 0, auto_normal_attack: 0, show_helmet: 0, alt_bar: 1, dps_hud: 1,
      tracker_hud: 0, countdown_skill: 1, countdown_item: 1, clean_login: 1,
      filter_stat_spam: 1, filter_mana_spam: 1, hold_to_run: 1, fps_graph: 0,
      dxvk_enabled: 0, fps_cap: 0, minimize_throttle: 1, server_clock: 1,
      schedule_btn_show: 1, chat_font_size: 12, chat_font_bold: 0, ...game,
    },
    prefs: {
      client_dir: '/home/player/Dravelin', patch_base_url: 'https://patch.osmarind.net/live',
      status_url: 'https://patch.osmarind.net/api/status', installed_version: '1.4.2',
      last_seen_changelog: '1.4.2', auto_patch: true, close_on_launch: false, ...prefs,
    },
  };
}

const ENTRY_NEW = {
  version: '1.4.3', title: 'Embers of the Citadel', date: '2026-12-12',
  summary: 'The siege of the citadel opens this weekend.',
  highlights: ['New siege map with three gate phases', 'Hold <Shift> to walk'],
};
const ENTRY_OLD = {
  version: '1.4.2', title: 'Winter Market', date: '2026-11-28',
  summary: 'Merchants and <b>snowfall</b> return.', highlights: ['Winter NPCs'],
};

function changelogEvent(fields = {}, document = { latest: '1.4.3', entries: [ENTRY_NEW, ENTRY_OLD] }) {
  return { type: 'changelog', changelog: document, urgent_notice: '', show_modal: false, ...fields };
}

// ---------------------------------------------------------------------------

describe('loading', () => {
  pageTest('shows its initial texts before any host event', async (ui) => {
    assert.equal(await ui.page.title(), 'OSMARIND Launcher');
    const expected = {
      phaseLabel: 'Checking for updates...',
      speedLabel: '0.0 MB/s',
      chunkLabel: '0/0',
      btnPlay: 'CHECKING',
      btnVerify: 'VERIFY & REPAIR',
      srvState: 'Checking...',
      srvOnline: '-',
      cliVer: '-',
      srvEvents: '-',
      integrityLabel: 'Checking...',
      deltaBadge: 'Preparing...',
      latestTitle: 'Latest Update Notice',
      latestSummary: 'Loading latest realm notices...',
      modalTitle: "What's New",
      btnModalAck: 'Got It — Continue',
      btnSaveSettings: 'Apply Settings',
      btnOpenDir: 'Open Folder',
      btnCrashLog: 'Open Logs',
      sClientDir: '-',
      btnChooseDir: 'Change…',
      clientDirLabel: 'Game Folder',
      phaseNews: '',
      toastNews: '',
    };
    for (const [id, text] of Object.entries(expected)) {
      assert.equal((await ui.text(id)).trim(), text, id);
    }
    assert.match(await ui.text('verLabel'), /^\S.* • v2\.1\.6$/);
    assert.match(await ui.text('btnOpenChangelog'), /^View Full Patch History\s*→$/);
    assert.equal(await ui.fill(), 0);
    assert.deepEqual(await ui.play(), { disabled: true, label: 'CHECKING' });
    for (const id of ['urgentBanner', 'toastBar', 'whatsNewModal', 'page-changelog', 'page-settings']) {
      assert.equal(await ui.hidden(id), true, `${id} hidden`);
    }
    assert.equal(await ui.hidden('page-home'), false);
    assert.equal(await ui.page.locator('#streamDots > *').count(), 8);
    assert.equal(await ui.page.getAttribute('#btnMin', 'title'), 'Minimize');
    assert.equal(await ui.page.getAttribute('#btnClose', 'title'), 'Close');
  });

  pageTest('posts "ready" once as JSON text and loads nothing else', async (ui) => {
    assert.deepEqual(await ui.rawPosted(), ['{"action":"ready"}']);
    await ui.page.clock.runFor(10000);
    assert.deepEqual(await ui.posted(), []);
    assert.deepEqual(ui.requests, [pageUrl], 'the page is self-contained');
  });

  pageTest('works in a plain browser without the host bridge', async (ui) => {
    await ui.send(telemetry({ phase: 'ready', files_total: 3 }));
    for (const id of ['btnMin', 'btnClose', 'btnVerify', 'btnPlay']) await ui.page.click(`#${id}`);
    await ui.page.mouse.move(60, 20);
    await ui.page.mouse.down();
    await ui.page.mouse.up();
    await ui.tab('settings');
    for (const id of ['btnSaveSettings', 'btnOpenDir', 'btnCrashLog', 'btnChooseDir']) await ui.page.click(`#${id}`);
    assert.equal(await ui.text('phaseLabel'), 'Client up to date and ready to play.');
  }, { host: false });

  pageTest('ignores malformed events and keeps working', async (ui) => {
    const bad = [
      undefined, null, 42, 'state', [], {}, { type: 42 }, { type: 'bogus' }, { type: 'toString' },
      { type: 'telemetry', phase: 7, mbps: 'fast', active_streams: '3' },
      { type: 'changelog', changelog: 'notes' },
      { type: 'changelog', changelog: { entries: 'none' } },
      { type: 'changelog', changelog: { entries: [null, 5, 'x'] } },
      { type: 'serverStatus', ok: true, events: ['Double Drop'] },
      { type: 'nextEvent', sec_delta: 'soon' },
      { type: 'state', game: 'x', prefs: null },
    ];
    for (const ev of bad) {
      await ui.page.evaluate((e) => window.onHostEvent(e), ev);
    }
    // What the malformed events that were understood did:
    assert.equal(await ui.text('speedLabel'), '0.0 MB/s');
    assert.equal(await ui.text('srvEvents'), ' in 00:00:00');
    assert.equal(await ui.text('cliVer'), 'Checking...');
    assert.equal(await ui.value('sRes'), '1280x720');
    assert.equal(await ui.value('sDisplayMode'), 'fullscreen');
    assert.equal(await ui.page.locator('#changelogFeed > *').count(), 3);
    await ui.send(telemetry({ phase: 'ready', files_total: 2 }));
    assert.deepEqual(await ui.play(), { disabled: false, label: 'PLAY' });
  });
});

// ---------------------------------------------------------------------------

describe('controls', () => {
  const clicks = [
    { id: 'btnMin', message: { action: 'minimize' } },
    { id: 'btnClose', message: { action: 'close' } },
    { id: 'btnVerify', message: { action: 'sync', force: true } },
    { id: 'btnPlay', message: { action: 'play' }, before: [telemetry({ phase: 'ready' })] },
    { id: 'btnOpenDir', message: { action: 'openFolder' }, tab: 'settings' },
    { id: 'btnCrashLog', message: { action: 'openCrashLog' }, tab: 'settings' },
    { id: 'btnChooseDir', message: { action: 'chooseClientFolder' }, tab: 'settings' },
  ];
  for (const c of clicks) {
    pageTest(`${c.id} posts ${JSON.stringify(c.message)}`, async (ui) => {
      if (c.before) await ui.send(...c.before);
      if (c.tab) await ui.tab(c.tab);
      await ui.page.click(`#${c.id}`);
      assert.deepEqual(await ui.posted(), [c.message]);
    });
  }

  pageTest('a disabled PLAY posts nothing', async (ui) => {
    await ui.page.click('#btnPlay', { force: true });
    await ui.send(telemetry({ phase: 'error', error: 'SECURITY ERROR: bad signature' }));
    await ui.page.click('#btnPlay', { force: true });
    assert.deepEqual(await ui.posted(), []);
  });

  pageTest('only a left press on the drag area starts a window move', async (ui) => {
    const presses = [
      { target: '#dragBar .brandName', button: 'left', drag: true },
      { target: '#dragBar', button: 'left', drag: true, position: { x: 330, y: 23 } },
      { target: '#dragBar', button: 'right', drag: false, position: { x: 330, y: 23 } },
      { target: '.tab[data-tab="settings"]', button: 'left', drag: false },
      { target: '#btnMin', button: 'left', drag: false },
    ];
    for (const p of presses) {
      await ui.page.evaluate(() => { window.__posted.length = 1; });
      await ui.page.click(p.target, { button: p.button, position: p.position });
      const drags = (await ui.posted()).filter((m) => m.action === 'drag');
      assert.deepEqual(drags, p.drag ? [{ action: 'drag' }] : [], `${p.button} press on ${p.target}`);
    }
  });

  pageTest('tabs show one page at a time', async (ui) => {
    const steps = [
      { click: '.tab[data-tab="changelog"]', page: 'changelog' },
      { click: '.tab[data-tab="settings"]', page: 'settings' },
      { click: '.tab[data-tab="home"]', page: 'home' },
      { click: '#btnOpenChangelog', page: 'changelog' },
    ];
    for (const s of steps) {
      await ui.page.click(s.click);
      const shown = await ui.page.evaluate(() =>
        [...document.querySelectorAll('[id^="page-"]')].filter((p) => p.checkVisibility()).map((p) => p.id));
      assert.deepEqual(shown, [`page-${s.page}`], s.click);
      const active = await ui.page.evaluate(() =>
        [...document.querySelectorAll('.tab.active')].map((t) => t.textContent.trim()));
      assert.deepEqual(active, [{ home: 'PLAY', changelog: 'PATCH NOTES', settings: 'SETTINGS' }[s.page]]);
    }
  });
});

// ---------------------------------------------------------------------------

describe('telemetry', () => {
  const progress = telemetry({ phase: 'downloading', chunks_done: 5, chunks_total: 40 });
  const ready = telemetry({ phase: 'ready', files_total: 10 });
  const phases = [
    { name: 'checking without a file name', event: { phase: 'checking' },
      fill: 8, label: 'Checking for updates...', chunk: '...', play: [true, 'CHECKING'] },
    { name: 'checking with a file name', event: { phase: 'checking', current_file: 'Contacting patch service' },
      fill: 8, label: 'Contacting patch service', chunk: '...', play: [true, 'CHECKING'] },
    { name: 'verifying 3 of 1000 files floors at 5%', event: { phase: 'verifying', files_done: 3, files_total: 1000 },
      fill: 5.0, label: 'Verifying files... 3 / 1,000 (5%)', chunk: '3/1,000', play: [true, 'VERIFYING'] },
    { name: 'verifying rounds to one decimal', event: { phase: 'verifying', files_done: 1234, files_total: 5000 },
      fill: 24.7, label: 'Verifying files... 1,234 / 5,000 (25%)', chunk: '1,234/5,000', play: [true, 'VERIFYING'] },
    { name: 'verifying never passes 100%', event: { phase: 'verifying', files_done: 1200, files_total: 1000 },
      fill: 100, label: 'Verifying files... 1,200 / 1,000 (100%)', chunk: '1,200/1,000', play: [true, 'VERIFYING'] },
    { name: 'verifying before the file list is known', event: { phase: 'verifying', files_total: 0 },
      fill: 15, label: 'Checking game files...', chunk: '...', play: [true, 'VERIFYING'] },
    { name: 'self-update', before: [progress], event: { phase: 'self_updating', current_file: 'Quor_Launcher.exe' },
      fill: 60, label: 'Updating launcher (Quor_Launcher.exe)...', chunk: '5/40', play: [true, 'UPDATING'] },
    { name: 'downloading with nothing to download yet',
      event: { phase: 'downloading', chunks_done: 0, chunks_total: 40, bytes_download_total: 0 },
      fill: 65, label: 'Downloading update (0/40)...', chunk: '0/40', play: [true, 'PATCHING'] },
    { name: 'downloading halfway',
      event: { phase: 'downloading', chunks_done: 20, chunks_total: 40, bytes_downloaded: 10 * 1048576, bytes_download_total: 20 * 1048576 },
      fill: 60, label: 'Downloading update: 10.0 / 20.0 MiB', chunk: '20/40', play: [true, 'PATCHING'] },
    { name: 'downloading an update says what is left and what is already here',
      event: { phase: 'downloading', chunks_done: 3, chunks_total: 12, bytes_downloaded: 5 * 1048576,
               bytes_download_total: 20 * 1048576, bytes_saved_delta: 3 * 1073741824 },
      fill: 42.5, label: 'Downloading update: 5.0 / 20.0 MiB', chunk: '3/12', play: [true, 'PATCHING'],
      texts: { integrityLabel: 'Updating', deltaBadge: '3.0 GiB already on disk' } },
    { name: 'downloading one decimal',
      event: { phase: 'downloading', chunks_done: 1, chunks_total: 3, bytes_downloaded: 1048576, bytes_download_total: 3 * 1048576 },
      fill: 48.3, label: 'Downloading update: 1.0 / 3.0 MiB', chunk: '1/3', play: [true, 'PATCHING'] },
    { name: 'downloading all bytes stops at 95%',
      event: { phase: 'downloading', chunks_done: 40, chunks_total: 40, bytes_downloaded: 20 * 1048576, bytes_download_total: 20 * 1048576 },
      fill: 95, label: 'Downloading update: 20.0 / 20.0 MiB', chunk: '40/40', play: [true, 'PATCHING'] },
    { name: 'downloading more than announced stays at 95%',
      event: { phase: 'downloading', chunks_done: 41, chunks_total: 40, bytes_downloaded: 80 * 1048576, bytes_download_total: 20 * 1048576 },
      fill: 95, label: 'Downloading update: 80.0 / 20.0 MiB', chunk: '41/40', play: [true, 'PATCHING'] },
    { name: 'applying', before: [progress], event: { phase: 'applying', current_file: 'data/world.pak' },
      fill: 97, label: 'Applying update: data/world.pak', chunk: '5/40', play: [true, 'APPLYING'] },
    { name: 'ready', event: { phase: 'ready', files_total: 12345, game_version: '1.4.3' },
      fill: 100, label: 'Client up to date and ready to play.', chunk: '12,345/12,345', play: [false, 'PLAY'],
      texts: { deltaBadge: 'Ready to Launch', integrityLabel: 'Verified', cliVer: '1.4.3' } },
    { name: 'ready without a file count or version', before: [progress, stateEvent()],
      event: { phase: 'ready', files_total: 0, game_version: '' },
      fill: 100, label: 'Client up to date and ready to play.', chunk: '5/40', play: [false, 'PLAY'],
      texts: { cliVer: '1.4.2' } },
    { name: 'error', before: [progress], event: { phase: 'error', error: 'Could not reach the patch service.' },
      fill: 100, label: 'Could not reach the patch service.', chunk: '5/40', play: [false, 'PLAY (LOCAL)'],
      texts: { integrityLabel: 'Offline Mode', deltaBadge: 'Update Incomplete' } },
    { name: 'error without a text', event: { phase: 'error', error: '' },
      fill: 100, label: 'Update check failed', chunk: '0/0', play: [false, 'PLAY (LOCAL)'] },
    { name: 'error of the sync thread itself (three members)', raw: { type: 'telemetry', phase: 'error', error: 'Unexpected sync thread error.' },
      fill: 100, label: 'Unexpected sync thread error.', chunk: '0/0', play: [false, 'PLAY (LOCAL)'] },
    // Nothing beside BLOCKED says the game could be played.
    { name: 'signature failure blocks PLAY', event: { phase: 'error', error: 'SECURITY ERROR: release.json signature invalid' },
      fill: 100, label: 'SECURITY ERROR: release.json signature invalid', chunk: '0/0', play: [true, 'BLOCKED'],
      texts: { integrityLabel: 'Blocked', deltaBadge: 'Security Error' } },
    { name: 'a signature failure inside a longer text blocks PLAY too', before: [ready],
      event: { phase: 'error', error: 'Manifest rejected (SECURITY ERROR: bad signature)' },
      fill: 100, label: 'Manifest rejected (SECURITY ERROR: bad signature)', chunk: '10/10', play: [true, 'BLOCKED'] },
    { name: 'a replayed release blocks PLAY like any signature failure', before: [ready],
      event: { phase: 'error', error: 'SECURITY ERROR: release.json is older than a release this launcher already accepted (serial 4 < 5).' },
      fill: 100, label: 'SECURITY ERROR: release.json is older than a release this launcher already accepted (serial 4 < 5).',
      chunk: '10/10', play: [true, 'BLOCKED'] },
    { name: 'a release gone stale leaves the installed game to play', before: [ready],
      event: { phase: 'error', error: "SECURITY ERROR: release.json expired on 2027-01-01 00:00 UTC. If your computer's clock is right, the realm's patch service has not been refreshed." },
      fill: 100, label: "SECURITY ERROR: release.json expired on 2027-01-01 00:00 UTC. If your computer's clock is right, the realm's patch service has not been refreshed.",
      chunk: '10/10', play: [false, 'PLAY (LOCAL)'] },
    { name: 'a new check after ready disables PLAY again', before: [ready], event: { phase: 'checking' },
      fill: 8, label: 'Checking for updates...', chunk: '...', play: [true, 'CHECKING'] },
    { name: 'an unknown phase changes nothing', before: [ready], event: { phase: 'resting', current_file: 'x' },
      fill: 100, label: 'Client up to date and ready to play.', chunk: '10/10', play: [false, 'PLAY'] },
    // A run that installs the game into a folder without it.
    { name: 'a first install before the sizes are known',
      event: { phase: 'downloading', first_install: true, chunks_total: 40 },
      fill: 65, label: 'Installing the game...', chunk: '0/40', play: [true, 'INSTALLING'],
      texts: { integrityLabel: 'Installing', deltaBadge: 'First Install', cliVer: 'Installing...' } },
    { name: 'a first install counts in GiB from a GiB on',
      event: { phase: 'downloading', first_install: true, mbps: 35.4, chunks_done: 10, chunks_total: 40,
               bytes_downloaded: 1.25 * 2 ** 30, bytes_download_total: 4.8 * 2 ** 30 },
      fill: 43.2, label: 'Installing: 1.3 / 4.8 GiB', chunk: '10/40', play: [true, 'INSTALLING'] },
    { name: 'a first install counts in MiB below a GiB',
      event: { phase: 'downloading', first_install: true, mbps: 12, chunks_done: 1, chunks_total: 4,
               bytes_downloaded: 120.5 * 2 ** 20, bytes_download_total: 469 * 2 ** 20 },
      fill: 43, label: 'Installing: 120.5 / 469.0 MiB', chunk: '1/4', play: [true, 'INSTALLING'] },
    { name: 'the client status says the game is being installed from the first step',
      event: { phase: 'checking', first_install: true },
      fill: 8, label: 'Checking for updates...', chunk: '...', play: [true, 'CHECKING'],
      texts: { integrityLabel: 'Installing', deltaBadge: 'First Install', cliVer: 'Installing...' } },
    { name: 'a first install that fails leaves no game to play',
      before: [telemetry({ phase: 'downloading', first_install: true })],
      raw: { type: 'telemetry', phase: 'error', error: 'Cannot write staging file: data/a.pak' },
      fill: 100, label: 'Cannot write staging file: data/a.pak', chunk: '0/0', play: [true, 'NOT INSTALLED'],
      texts: { integrityLabel: 'Not Installed', deltaBadge: 'Install Incomplete', cliVer: 'Not Installed' } },
    { name: 'no folder for the game: nothing installed, nothing to play',
      raw: { type: 'telemetry', phase: 'error', first_install: true,
             error: 'No folder for the game: choose one under Settings, Game Folder.' },
      fill: 100, label: 'No folder for the game: choose one under Settings, Game Folder.', chunk: '0/0',
      play: [true, 'NOT INSTALLED'], texts: { integrityLabel: 'Not Installed', cliVer: 'Not Installed' } },
    { name: 'a first install blocked by a signature failure',
      event: { phase: 'error', first_install: true, error: 'SECURITY ERROR: bad signature' },
      fill: 100, label: 'SECURITY ERROR: bad signature', chunk: '0/0', play: [true, 'BLOCKED'] },
    { name: 'after an install ends ready, a later failure is offline play again',
      before: [telemetry({ phase: 'downloading', first_install: true }), telemetry({ phase: 'ready', first_install: true })],
      raw: { type: 'telemetry', phase: 'error', error: 'Could not reach the patch service.' },
      fill: 100, label: 'Could not reach the patch service.', chunk: '0/0', play: [false, 'PLAY (LOCAL)'],
      texts: { integrityLabel: 'Offline Mode', cliVer: '-' } },
  ];
  for (const c of phases) {
    pageTest(`phase: ${c.name}`, async (ui) => {
      if (c.before) await ui.send(...c.before);
      await ui.send(c.raw || telemetry(c.event));
      assert.equal(await ui.fill(), c.fill, 'fill');
      assert.equal(await ui.text('phaseLabel'), c.label, 'phaseLabel');
      assert.equal(await ui.text('chunkLabel'), c.chunk, 'chunkLabel');
      assert.deepEqual(await ui.play(), { disabled: c.play[0], label: c.play[1] }, 'PLAY');
      for (const [id, text] of Object.entries(c.texts || {})) assert.equal(await ui.text(id), text, id);
    });
  }

  pageTest('stream dots and speed label follow every event', async (ui) => {
    const cases = [
      { ev: { active_streams: 3, mbps: 18.44 }, lit: 3, speed: '18.4 MB/s' },
      { ev: { active_streams: 12, mbps: 0.06 }, lit: 8, speed: '0.1 MB/s' },
      { ev: { active_streams: -1, mbps: 250 }, lit: 0, speed: '250.0 MB/s' },
      { raw: { type: 'telemetry', phase: 'error', error: 'x' }, lit: 0, speed: '0.0 MB/s' },
    ];
    for (const c of cases) {
      await ui.send(c.raw || telemetry({ phase: 'downloading', ...c.ev }));
      const lit = await ui.page.evaluate(() =>
        [...document.getElementById('streamDots').children].map((d) => d.classList.contains('on')));
      assert.deepEqual(lit, [...Array(8).keys()].map((i) => i < c.lit), JSON.stringify(c.ev || c.raw));
      assert.equal(await ui.text('speedLabel'), c.speed);
    }
  });

  // ---- figures a player can trust: event sequences and the text they leave ----
  // Each sequence: `every` ms between reports of `mbps` (a list repeated as long as it lasts),
  // for `for` ms; the bytes grow at the real rate. `shows` is the label after the last report;
  // `speeds` bounds every speed shown on the way, as parts of the real rate.
  const MiB = 2 ** 20;
  const sequences = [
    { name: 'no speed before the download has run two seconds', install: true, every: 100, for: 1900,
      mbps: [10], rate: 10, want: 1000, shows: 'Installing: 19.0 / 1000.0 MiB' },
    { name: 'a steady line: its speed with one decimal and the time left', install: true, every: 100,
      for: 20000, mbps: [0.5], rate: 0.5, want: 100, shows: 'Installing: 10.0 / 100.0 MiB · 0.5 MB/s · 3 min left',
      speeds: [1, 1] },
    { name: 'reports in bursts (nothing, nothing, nothing, nothing, five times the rate)', install: true,
      every: 100, for: 12000, mbps: [0, 0, 0, 0, 5], rate: 1, want: 40,
      shows: 'Installing: 12.0 / 40.0 MiB · 1.0 MB/s · 28 s left', speeds: [0.8, 1.25] },
    { name: 'reports in bursts of ten times the rate', install: false, every: 100, for: 9600,
      mbps: [0, 0, 0, 0, 0, 0, 0, 0, 0, 7], rate: 0.7, want: 20,
      shows: 'Downloading update: 6.7 / 20.0 MiB · 0.7 MB/s · 19 s left', speeds: [0.5, 2] },
    { name: 'hours and minutes on a slow line', install: true, every: 100, for: 60000,
      mbps: [0.1], rate: 0.1, want: 1000, shows: 'Installing: 6.0 / 1000.0 MiB · 0.1 MB/s · 2 h 46 min left' },
    { name: 'a line that stopped: the speed falls to nothing and no time is told', install: true, every: 100,
      for: 6000, mbps: [0], rate: 0, want: 100, shows: 'Installing: 0.0 / 100.0 MiB · 0.0 MB/s' },
  ];
  for (const c of sequences) {
    pageTest(`figures: ${c.name}`, async (ui) => {
      const speeds = [];
      const steps = Math.round(c.for / c.every);
      for (let i = 0; i <= steps; i++) {
        if (i > 0) await ui.page.clock.runFor(c.every);
        const got = Math.round(c.rate * MiB * i * c.every / 1000);
        await ui.send(telemetry({ phase: 'downloading', first_install: c.install, mbps: c.mbps[i % c.mbps.length],
          chunks_total: 40, bytes_downloaded: got, bytes_download_total: c.want * MiB }));
        const speed = /· ([0-9.]+) MB\/s/.exec(await ui.text('phaseLabel'));
        if (speed) speeds.push(parseFloat(speed[1]));
      }
      assert.equal(await ui.text('phaseLabel'), c.shows);
      if (c.speeds) {
        assert.ok(speeds.length > 0);
        for (const shown of speeds) {
          assert.ok(shown >= c.speeds[0] * c.rate && shown <= c.speeds[1] * c.rate,
            `${shown} MB/s shown for a rate of ${c.rate}: ${speeds.join(' ')}`);
        }
      }
      // The label carries the speed: the separate figures are not drawn meanwhile.
      assert.equal(await ui.page.isVisible('#speedLabel'), false);
    });
  }

  pageTest('each step has a speed of its own, and the separate figures come back after the download', async (ui) => {
    for (let i = 0; i < 30; i++) {
      await ui.send(telemetry({ phase: 'verifying', mbps: 300, files_done: i, files_total: 100 }));
      await ui.page.clock.runFor(100);
    }
    for (let i = 0; i <= 25; i++) {
      await ui.send(telemetry({ phase: 'downloading', mbps: 2, chunks_total: 9,
        bytes_downloaded: i * 0.2 * MiB, bytes_download_total: 50 * MiB }));
      if (i < 25) await ui.page.clock.runFor(100);
    }
    assert.equal(await ui.text('phaseLabel'), 'Downloading update: 5.0 / 50.0 MiB · 2.0 MB/s · 23 s left');
    await ui.send(telemetry({ phase: 'applying', current_file: 'data/a.pak' }));
    assert.equal(await ui.page.isVisible('#speedLabel'), true);
    assert.equal(await ui.page.isVisible('#chunkLabel'), true);
  });

  pageTest('a screen reader hears each step once, the progress bar carries the figure', async (ui) => {
    // What the live region said, as a screen reader notes each change of it.
    await ui.page.evaluate(() => {
      window.__said = [];
      new MutationObserver(() => {
        const t = document.getElementById('phaseNews').textContent;
        if (t) window.__said.push(t);
      }).observe(document.getElementById('phaseNews'), { childList: true, characterData: true, subtree: true });
    });
    // One at a time, as the host delivers them: each is its own task.
    for (const event of [
      telemetry({ phase: 'checking' }), telemetry({ phase: 'checking', current_file: 'Contacting' }),
      telemetry({ phase: 'verifying', files_done: 1, files_total: 4 }),
      telemetry({ phase: 'verifying', files_done: 2, files_total: 4 }),
      telemetry({ phase: 'downloading', bytes_downloaded: 1, bytes_download_total: 2 }),
      telemetry({ phase: 'downloading', bytes_downloaded: 2, bytes_download_total: 2 }),
      telemetry({ phase: 'applying', current_file: 'a' }), telemetry({ phase: 'applying', current_file: 'b' }),
      telemetry({ phase: 'ready', files_total: 4 })]) {
      await ui.send(event);
    }
    assert.deepEqual(await ui.page.evaluate(() => window.__said), ['Checking for updates.', 'Checking game files.', 'Downloading the update.',
                            'Applying the update.', 'Client up to date and ready to play.']);
    assert.equal(await ui.page.getAttribute('.track', 'aria-valuenow'), '100');
    await ui.send(telemetry({ phase: 'downloading', bytes_downloaded: 1, bytes_download_total: 2 }));
    assert.equal(await ui.page.getAttribute('.track', 'role'), 'progressbar');
    assert.equal(await ui.page.getAttribute('.track', 'aria-valuenow'), '60');
  });

  // The sparkline holds the last 28 speeds, newest on the right, scaled to the
  // largest one. Probe the canvas near its left and right ends, top and bottom.
  pageTest('the speed line keeps 28 points, newest on the right', async (ui) => {
    const probe = () => ui.page.evaluate(() => {
      const c = document.getElementById('spark');
      const ctx = c.getContext('2d');
      const inked = (x, y) => ctx.getImageData(x - 1, y - 1, 3, 3).data.some((v, i) => i % 4 === 3 && v > 0);
      return { topLeft: inked(1, 3), bottomLeft: inked(1, 23), topRight: inked(108, 3), bottomRight: inked(108, 23) };
    });
    const speeds = (list) => ui.send(...list.map((mbps) => telemetry({ phase: 'downloading', mbps })));
    const zeros = (n) => Array(n).fill(0);

    assert.deepEqual(await probe(), { topLeft: false, bottomLeft: true, topRight: false, bottomRight: true });
    await speeds([12]);
    assert.deepEqual(await probe(), { topLeft: false, bottomLeft: true, topRight: true, bottomRight: false });
    await speeds(zeros(27));
    assert.deepEqual(await probe(), { topLeft: true, bottomLeft: false, topRight: false, bottomRight: true });
    await speeds(zeros(1));
    assert.deepEqual(await probe(), { topLeft: false, bottomLeft: true, topRight: false, bottomRight: true });
  });
});

// ---------------------------------------------------------------------------

describe('state', () => {
  // Expected control values: select value ('' = no selection), box checked, or text.
  const cases = [
    { name: 'a default install', event: stateEvent(),
      expect: { sPreset: 'high', sRes: '1280x720', sDisplayMode: 'windowed', qFpsCap: '0', qChatFontSize: '12',
                sBgm: true, qTrackerHud: false, qServerClock: true, qMinThrottle: true,
                sPatchUrl: 'https://patch.osmarind.net/live', sStatusUrl: 'https://patch.osmarind.net/api/status',
                pAutoPatch: true, pCloseLaunch: false, cliVer: '1.4.2' } },
    { name: 'an unknown resolution falls back to 1280 x 720', event: stateEvent({ width: 800, height: 600 }),
      expect: { sRes: '1280x720' } },
    { name: 'a listed resolution is selected', event: stateEvent({ width: 1366, height: 768 }),
      expect: { sRes: '1366x768' } },
    { name: 'an FPS cap outside the list leaves it unselected', event: stateEvent({ fps_cap: 75 }),
      expect: { qFpsCap: '' } },
    { name: 'listed FPS cap and chat font size', event: stateEvent({ fps_cap: 144, chat_font_size: 15 }),
      expect: { qFpsCap: '144', qChatFontSize: '15' } },
    { name: 'chat font size 0 means 12', event: stateEvent({ chat_font_size: 0 }),
      expect: { qChatFontSize: '12' } },
    { name: 'a chat font size outside the list leaves it unselected', event: stateEvent({ chat_font_size: 11 }),
      expect: { qChatFontSize: '' } },
    { name: 'an empty preset means high', event: stateEvent({ preset: '' }), expect: { sPreset: 'high' } },
    { name: 'preset medium', event: stateEvent({ preset: 'medium' }), expect: { sPreset: 'medium' } },
    { name: 'windowed 0 is exclusive fullscreen, whatever borderless says', event: stateEvent({ windowed: 0, borderless: 1 }),
      expect: { sDisplayMode: 'fullscreen' } },
    { name: 'windowed and borderless', event: stateEvent({ windowed: 1, borderless: 1 }),
      expect: { sDisplayMode: 'borderless' } },
    { name: 'any non-zero windowed and borderless flag counts', event: stateEvent({ windowed: -1, borderless: 2 }),
      expect: { sDisplayMode: 'borderless' } },
    { name: 'flags: non-zero ticks, 0 clears',
      event: stateEvent({ bgm: 0, sound_fx: -1, dxvk_enabled: 1, tracker_hud: 2, server_clock: 0,
                          schedule_btn_show: 0, minimize_throttle: 0, fps_graph: 1, show_helmet: 1 }),
      expect: { sBgm: false, sSfx: true, qDxvk: true, qTrackerHud: true, qServerClock: false,
                qScheduleBtn: false, qMinThrottle: false, qFpsGraph: true, qShowHelm: true } },
    { name: 'missing members use the page defaults',
      event: { type: 'state', game: { windowed: 1 }, prefs: {} },
      expect: { sPreset: 'high', sRes: '1280x720', sDisplayMode: 'windowed', qFpsCap: '0', qChatFontSize: '12',
                sBgm: false, qAltBar: false, qDxvk: false,
                qServerClock: true, qScheduleBtn: true, qMinThrottle: true,
                sPatchUrl: '', sStatusUrl: '', pAutoPatch: false, pCloseLaunch: false, cliVer: 'Checking...' } },
    { name: 'no installed version yet', event: stateEvent({}, { installed_version: '', close_on_launch: true, auto_patch: false }),
      expect: { cliVer: 'Checking...', pCloseLaunch: true, pAutoPatch: false } },
    { name: 'no download limit', event: stateEvent({}, { download_limit_kib: 0 }), expect: { sDownloadLimit: '' } },
    { name: 'a download limit in MB/s', event: stateEvent({}, { download_limit_kib: 20480 }), expect: { sDownloadLimit: '20' } },
    { name: 'a fraction of a MB/s', event: stateEvent({}, { download_limit_kib: 1536 }), expect: { sDownloadLimit: '1.5' } },
    { name: 'a limit that is no round figure', event: stateEvent({}, { download_limit_kib: 1000 }), expect: { sDownloadLimit: '0.9766' } },
  ];
  pageTest('state: without a game folder the row says so, and its title how to choose one', async (ui) => {
    await ui.send(stateEvent({}, { client_dir: '' }));
    assert.equal(await ui.text('sClientDir'), 'None chosen');
    // A title also keeps the row an object of its own on the accessibility bus.
    assert.equal(await ui.page.getAttribute('#sClientDir', 'title'), 'Choose a folder for the game with Change…');
  });

  pageTest('state: the game folder is given whole, in its order, and too long for its row it keeps its end in sight', async (ui) => {
    const folders = [
      { folder: '/home/player/' + 'a very long folder name/'.repeat(6) + 'OSMARIND', cut: true },
      { folder: '/home/player/Games/OSMARIND/', cut: false },
      { folder: '/home/player/\u05DE\u05E9\u05D7\u05E7\u05D9\u05DD/OSMARIND', cut: false },
      { folder: '/home/player/' + 'a very long folder name/'.repeat(5) + '\u05DE\u05E9\u05D7\u05E7\u05D9\u05DD/OSMARIND', cut: true },
    ];
    await ui.tab('settings');
    for (const { folder, cut } of folders) {
      await ui.send(stateEvent({}, { client_dir: folder }));
      assert.equal(await ui.text('sClientDir'), folder);
      assert.equal(await ui.page.getAttribute('#sClientDir', 'title'), folder);
      // Cut at its start when too long: the end, which names the folder, stays in sight. Read
      // left to right as written: "home" before "OSMARIND", the trailing "/" last.
      const shown = await ui.page.evaluate((name) => {
        const span = document.getElementById('sClientDir');
        const row = span.parentElement.getBoundingClientRect();
        const box = (from, to) => {
          const range = document.createRange();
          range.setStart(span.firstChild, from);
          range.setEnd(span.firstChild, to);
          return range.getBoundingClientRect();
        };
        const home = box(name.indexOf('home'), name.indexOf('home') + 4);
        const game = box(name.lastIndexOf('OSMARIND'), name.lastIndexOf('OSMARIND') + 8);
        const last = box(name.length - 1, name.length);
        const whole = span.getBoundingClientRect();
        return { endInside: whole.right <= row.right + 0.5, cut: whole.left < row.left,
                 inOrder: home.left < game.left && game.right <= last.right + 0.5 };
      }, folder);
      assert.deepEqual(shown, { endInside: true, cut, inOrder: true }, folder);
    }
  });

  for (const c of cases) {
    pageTest(`state: ${c.name}`, async (ui) => {
      await ui.send(c.event);
      for (const [id, want] of Object.entries(c.expect)) {
        const got = id === 'cliVer' ? await ui.text(id) : await ui.value(id);
        assert.equal(got, want, id);
      }
    });
  }
});

// ---------------------------------------------------------------------------

describe('settings', () => {
  // Every check box with its label and its member of the "saveSettings" data.
  const boxes = [
    ['sBgm', 'Background Music (BGM)', 'bgm'],
    ['sSfx', 'Sound Effects', 'sound_fx'],
    ['qDxvk', 'Vulkan Renderer (DXVK)', 'dxvk_enabled'],
    ['qAltBar', 'Alt Skill Bar (Alt+1..0)', 'alt_bar'],
    ['qDpsHud', 'DPS Meter HUD (F8)', 'dps_hud'],
    ['qTrackerHud', 'Tracker HUD (F9)', 'tracker_hud'],
    ['qServerClock', 'Live GMT+2 Clock HUD', 'server_clock'],
    ['qScheduleBtn', 'Events Dock Button (F7)', 'schedule_btn_show'],
    ['qCdSkill', 'Skill Cooldown Timers', 'countdown_skill'],
    ['qCdItem', 'Item Cooldown Timers', 'countdown_item'],
    ['qCleanLogin', 'Clean Login Screen', 'clean_login'],
    ['qStatSpam', 'Hide Stat-Spam Lines', 'filter_stat_spam'],
    ['qManaSpam', 'Hide Mana Messages', 'filter_mana_spam'],
    ['qHoldRun', 'Hold LMB to Run', 'hold_to_run'],
    ['qMinThrottle', 'Background FPS Throttle', 'minimize_throttle'],
    ['qChatBold', 'Bold Chat Font', 'chat_font_bold'],
    ['qHpNums', 'Floating HP Numbers', 'hp_num_show'],
    ['qAutoAtk', 'Auto Normal Attack', 'auto_normal_attack'],
    ['qShowHelm', 'Show Character Helmet', 'show_helmet'],
    ['qFpsGraph', 'FPS Counter (Ctrl+F12)', 'fps_graph'],
    ['pAutoPatch', 'Auto-Update on Start', 'auto_patch'],
    ['pCloseLaunch', 'Close Launcher on Play', 'close_on_launch'],
  ];
  const lists = [
    ['sPreset', 'Graphics Quality', [['ultra', 'Ultra (All Effects + Shadows)'], ['high', 'High (Balanced)'],
                                     ['medium', 'Medium'], ['low', 'Low (Max FPS)']]],
    ['sRes', 'Resolution', [['2560x1440', '2560 x 1440'], ['1920x1080', '1920 x 1080'], ['1600x900', '1600 x 900'],
                            ['1366x768', '1366 x 768'], ['1280x720', '1280 x 720'], ['1024x768', '1024 x 768']]],
    ['sDisplayMode', 'Display Mode', [['windowed', 'Windowed'], ['borderless', 'Borderless Fullscreen'],
                                      ['fullscreen', 'Exclusive Fullscreen']]],
    ['qFpsCap', 'FPS Cap', [['0', 'Unlimited'], ['30', '30 FPS'], ['60', '60 FPS'], ['120', '120 FPS'],
                            ['144', '144 FPS'], ['240', '240 FPS']]],
    ['qChatFontSize', 'Chat Font Size', [['12', '12 px (Classic)'], ['13', '13 px (Medium)'], ['14', '14 px (Large)'],
                                         ['15', '15 px (XL)'], ['16', '16 px (XXL)']]],
  ];
  const GAME_INT_KEYS = ['width', 'height', 'windowed', 'borderless', 'fps_cap', 'chat_font_size',
    ...boxes.map((b) => b[2]).filter((k) => k !== 'auto_patch' && k !== 'close_on_launch')];

  const labelOf = (ui, id) => ui.page.evaluate((i) => {
    const el = document.getElementById(i);
    const label = el.closest('label') || document.querySelector(`label[for="${i}"]`);
    return label.textContent.replace(el.tagName === 'SELECT' ? el.textContent : '', '').trim();
  }, id);
  const apply = async (ui) => {
    await ui.page.evaluate(() => { window.__posted.length = 1; });
    await ui.page.click('#btnSaveSettings');
    const posted = await ui.posted();
    assert.equal(posted.length, 1);
    assert.deepEqual(Object.keys(posted[0]).sort(), ['action', 'data']);
    assert.equal(posted[0].action, 'saveSettings');
    return posted[0].data;
  };

  pageTest('controls carry their labels and list options', async (ui) => {
    await ui.tab('settings');
    for (const [id, label, options] of lists) {
      assert.equal(await labelOf(ui, id), label, id);
      const got = await ui.page.evaluate((i) =>
        [...document.getElementById(i).options].map((o) => [o.value, o.textContent.trim()]), id);
      assert.deepEqual(got, options, id);
    }
    for (const [id, label] of boxes) assert.equal(await labelOf(ui, id), label, id);
    assert.equal(await labelOf(ui, 'sPatchUrl'), 'Patch Service');
    assert.equal((await labelOf(ui, 'sDownloadLimit')).replace(/\s+/g, ' '), 'Download Limit MB/s');
    assert.equal(await labelOf(ui, 'sStatusUrl'), 'Status Service');
    assert.equal((await ui.page.textContent('details summary')).trim(), 'Advanced Connection');
    assert.equal(await ui.page.locator('#page-settings details #sPatchUrl').count(), 1);
    assert.equal(await ui.page.locator('#page-settings details #sStatusUrl').count(), 1);
  });

  pageTest('Apply Settings posts every member with its JSON type', async (ui) => {
    await ui.send(stateEvent({ preset: 'ultra', width: 1920, height: 1080, fps_cap: 144, chat_font_size: 14,
                               tracker_hud: 1, bgm: 0 }));
    await ui.tab('settings');
    const data = await apply(ui);
    assert.deepEqual(data, {
      preset: 'ultra', width: 1920, height: 1080, windowed: 1, borderless: 0, fps_cap: 144, chat_font_size: 14,
      bgm: 0, sound_fx: 1, dxvk_enabled: 0, alt_bar: 1, dps_hud: 1, tracker_hud: 1, server_clock: 1,
      schedule_btn_show: 1, countdown_skill: 1, countdown_item: 1, clean_login: 1, filter_stat_spam: 1,
      filter_mana_spam: 1, hold_to_run: 1, minimize_throttle: 1, chat_font_bold: 0, hp_num_show: 0,
      auto_normal_attack: 0, show_helmet: 0, fps_graph: 0,
      patch_base_url: 'https://patch.osmarind.net/live', status_url: 'https://patch.osmarind.net/api/status',
      auto_patch: true, close_on_launch: false, download_limit_kib: 0, channel: 'live',
    });
    assert.ok(Number.isInteger(data.download_limit_kib));
    for (const key of GAME_INT_KEYS) assert.ok(Number.isInteger(data[key]), `${key} is an integer`);
    assert.equal(typeof data.auto_patch, 'boolean');
    assert.equal(typeof data.close_on_launch, 'boolean');
  });

  pageTest('each check box sets only its own member', async (ui) => {
    await ui.send(stateEvent());
    await ui.tab('settings');
    const base = await apply(ui);
    for (const [id, , key] of boxes) {
      await ui.page.click(`label:has(> #${id})`);
      const changed = await apply(ui);
      const flipped = typeof base[key] === 'boolean' ? !base[key] : 1 - base[key];
      assert.deepEqual(changed, { ...base, [key]: flipped }, id);
      await ui.page.click(`label:has(> #${id})`);
    }
  });

  pageTest('lists and fields map to their members', async (ui) => {
    await ui.send(stateEvent({ fps_cap: 75, chat_font_size: 11 }));
    await ui.tab('settings');
    const steps = [
      { do: null, expect: { fps_cap: 0, chat_font_size: 12 } },
      { do: ['select', '#sDisplayMode', 'fullscreen'], expect: { windowed: 0, borderless: 0 } },
      { do: ['select', '#sDisplayMode', 'borderless'], expect: { windowed: 1, borderless: 1 } },
      { do: ['select', '#sDisplayMode', 'windowed'], expect: { windowed: 1, borderless: 0 } },
      { do: ['select', '#sRes', '2560x1440'], expect: { width: 2560, height: 1440 } },
      { do: ['select', '#sPreset', 'low'], expect: { preset: 'low' } },
      { do: ['select', '#qFpsCap', '240'], expect: { fps_cap: 240 } },
      { do: ['select', '#qChatFontSize', '16'], expect: { chat_font_size: 16 } },
      { do: ['fill', '#sPatchUrl', '  https://mirror.example.net/patch \t'], expect: { patch_base_url: 'https://mirror.example.net/patch' } },
      { do: ['fill', '#sStatusUrl', '   '], expect: { status_url: '' } },
    ];
    await ui.page.click('details summary');
    for (const s of steps) {
      if (s.do?.[0] === 'select') await ui.page.selectOption(s.do[1], s.do[2]);
      if (s.do?.[0] === 'fill') await ui.page.fill(s.do[1], s.do[2]);
      const data = await apply(ui);
      for (const [key, want] of Object.entries(s.expect)) assert.deepEqual(data[key], want, `${s.do} -> ${key}`);
    }
  });

  pageTest('the download limit is typed in MB/s and sent in KiB/s', async (ui) => {
    await ui.send(stateEvent({}, { download_limit_kib: 1000 }));
    await ui.tab('settings');
    assert.equal((await apply(ui)).download_limit_kib, 1000, 'untouched, the limit stays what it was');
    // One beyond any line (a hand-edited preferences file), left untouched, never stops a save.
    await ui.send(stateEvent({}, { download_limit_kib: 18446744073709551615 }));
    assert.equal((await apply(ui)).download_limit_kib, 1024000000);
    const cases = [
      ['2.5', 2560], ['', 0], ['  3 ', 3072], ['0,5', 512], ['0', 0], ['.25', 256], ['20.', 20480],
      // A limit too small to count in KiB is still a limit.
      ['0.0001', 1], ['1000000', 1024000000],
    ];
    for (const [typed, kib] of cases) {
      await ui.page.fill('#sDownloadLimit', typed);
      assert.equal((await apply(ui)).download_limit_kib, kib, JSON.stringify(typed));
    }
  });

  pageTest('a download limit that is no rate is refused on the page, and nothing typed is lost', async (ui) => {
    await ui.send(stateEvent({}, { download_limit_kib: 2048 }));
    await ui.tab('settings');
    await ui.page.selectOption('#sPreset', 'low');
    for (const typed of ['-1', 'fast', '1e3', '2 MB', '1.2.3', '1000001', 'Infinity']) {
      await ui.page.evaluate(() => { window.__posted.length = 1; });
      await ui.page.fill('#sDownloadLimit', typed);
      await ui.page.click('#btnSaveSettings');
      assert.deepEqual(await ui.posted(), [], `${typed}: nothing is sent`);
      assert.equal(await ui.text('toastBar'),
        'Download Limit must be a number of MB/s, such as 2.5, or empty for no limit.', typed);
      assert.equal(await ui.page.getAttribute('#sDownloadLimit', 'aria-invalid'), 'true', typed);
      assert.equal(await ui.value('sDownloadLimit'), typed, `${typed}: the field keeps what was typed`);
      assert.equal(await ui.value('sPreset'), 'low');
    }
    await ui.page.fill('#sDownloadLimit', '4');
    assert.equal(await ui.page.getAttribute('#sDownloadLimit', 'aria-invalid'), null, 'mended by typing');
    const data = await apply(ui);
    assert.equal(data.download_limit_kib, 4096);
    assert.equal(data.preset, 'low');
  });

  pageTest('a resolution that does not parse falls back to 1280 x 720', async (ui) => {
    await ui.tab('settings');
    const cases = [['0x0', 1280, 720], ['widex', 1280, 720], ['1600x0', 1600, 720], ['x900', 1280, 900]];
    for (const [value, width, height] of cases) {
      await ui.page.evaluate((v) => {
        const o = document.createElement('option');
        o.value = v;
        document.getElementById('sRes').appendChild(o);
        document.getElementById('sRes').value = v;
      }, value);
      const data = await apply(ui);
      assert.deepEqual([data.width, data.height], [width, height], value);
    }
  });
});

// ---------------------------------------------------------------------------

describe('realm status', () => {
  const cases = [
    { name: 'online with active events',
      event: { ok: true, server: 'OSMARIND-2', online_players: 1284, events: { 'Double Drop': true, Siege: false, 'Boss Rush': 1 } },
      dot: 'on', state: 'OSMARIND-2', online: '1284', events: 'Double Drop, Boss Rush' },
    { name: 'online without a name, count or events', event: { ok: true, server: '' },
      dot: 'on', state: 'OSMARIND', online: '0', events: 'Normal Hunt' },
    { name: 'online with no active event', event: { ok: true, online_players: 0, events: { Siege: false, Raid: 0 } },
      dot: 'on', state: 'OSMARIND', online: '0', events: 'Normal Hunt' },
    // Offline, no event is coming: the row says so rather than guess at one.
    { name: 'offline', event: { ok: false, server: 'OSMARIND', online_players: 5 },
      dot: 'off', state: 'Offline / Maintenance', online: '-', events: 'Not available' },
    { name: 'no usable status (a null document)', event: {},
      dot: 'off', state: 'Offline / Maintenance', online: '-', events: 'Not available' },
  ];
  for (const c of cases) {
    pageTest(`serverStatus: ${c.name}`, async (ui) => {
      // Start from the opposite dot, so a class left behind shows up.
      await ui.send({ type: 'serverStatus', ok: c.dot === 'off' });
      await ui.send({ type: 'serverStatus', ...c.event });
      const dot = await ui.page.evaluate(() => [...document.getElementById('srvDot').classList].filter((k) => k === 'on' || k === 'off'));
      assert.deepEqual(dot, [c.dot]);
      assert.equal(await ui.text('srvState'), c.state);
      assert.equal(await ui.text('srvOnline'), c.online);
      assert.equal(await ui.text('srvEvents'), c.events);
    });
  }

  const nextEvents = [
    { name: 'upcoming', event: { title: 'Castle Siege', status: 'upcoming', sec_delta: 3725 }, text: 'Castle Siege in 01:02:05' },
    { name: 'soon', event: { title: 'Boss Rush', status: 'soon', sec_delta: 59 }, text: 'Boss Rush in 00:00:59' },
    { name: 'live', event: { title: 'Double Drop', status: 'live', sec_delta: 600 }, text: 'Double Drop (LIVE 00:10:00)' },
    { name: 'status missing counts as upcoming', event: { title: 'Raid', sec_delta: 61 }, text: 'Raid in 00:01:01' },
    { name: 'more than 99 hours', event: { title: 'Season End', status: 'upcoming', sec_delta: 2147483647 }, text: 'Season End in 596523:14:07' },
    { name: 'already past', event: { title: 'Raid', status: 'upcoming', sec_delta: -30 }, text: 'Raid in 00:00:00' },
  ];
  for (const c of nextEvents) {
    pageTest(`nextEvent: ${c.name}`, async (ui) => {
      await ui.send({ type: 'nextEvent', server_unix: 1797100000, ...c.event });
      assert.equal(await ui.text('srvEvents'), c.text);
    });
  }

  pageTest('the countdown runs once a second, stops at 00:00:00 and outranks serverStatus', async (ui) => {
    await ui.send({ type: 'serverStatus', ok: true, events: { 'Double Drop': true } });
    assert.equal(await ui.text('srvEvents'), 'Double Drop');
    // The timer ticks on every whole second since the page loaded; the event
    // arrives 400 ms past one.
    await ui.page.clock.runFor(400);
    await ui.send({ type: 'nextEvent', title: 'Castle Siege', status: 'upcoming', sec_delta: 3, server_unix: 0 });
    const steps = [
      { after: 0, text: 'Castle Siege in 00:00:03' },
      { after: 600, text: 'Castle Siege in 00:00:03' },  // a tick, but not yet a whole second
      { after: 1000, text: 'Castle Siege in 00:00:02' },
      { after: 1000, text: 'Castle Siege in 00:00:01', status: { ok: true, server: 'X', events: { Raid: true } } },
      { after: 1000, text: 'Castle Siege in 00:00:00' },
      { after: 60000, text: 'Castle Siege in 00:00:00' },
    ];
    for (const s of steps) {
      await ui.page.clock.runFor(s.after);
      if (s.status) await ui.send({ type: 'serverStatus', ...s.status });
      assert.equal(await ui.text('srvEvents'), s.text, `after ${s.after} ms`);
    }
    assert.equal(await ui.text('srvState'), 'X');
  });

  pageTest('a live event counts down too, and a new nextEvent restarts the count', async (ui) => {
    await ui.send({ type: 'nextEvent', title: 'Boss Rush', status: 'live', sec_delta: 2 });
    await ui.page.clock.runFor(5000);
    assert.equal(await ui.text('srvEvents'), 'Boss Rush (LIVE 00:00:00)');
    await ui.send({ type: 'nextEvent', title: 'Raid', status: 'soon', sec_delta: 90 });
    await ui.page.clock.runFor(30000);
    assert.equal(await ui.text('srvEvents'), 'Raid in 00:01:00');
  });
});

// ---------------------------------------------------------------------------

// With the realm offline nothing but "Loading..." would ever fill the notices: once the run that
// would have brought them has ended, and the realm's status says it is offline, they say what
// there is not. What the realm sends later takes their place.
describe('offline leftovers', () => {
  const UNAVAILABLE = 'Realm notices are not available right now.';
  const feedPlaceholder = (ui) => ui.page.evaluate(() =>
    getComputedStyle(document.getElementById('changelogFeed'), '::before').content);

  const ends = [
    { name: 'a run that fails before any changelog', events: [
      telemetry({ phase: 'checking' }),
      { type: 'telemetry', phase: 'error', error: 'Failed fetching release.json: HTTP request failed (winerr=7)' }] },
    { name: 'a run that ends well with no changelog (the realm published none)', events: [
      telemetry({ phase: 'checking' }), telemetry({ phase: 'ready', files_total: 12 })] },
    { name: 'a changelog without entries, then the run ends', events: [
      changelogEvent({}, { latest: '', entries: [] }), telemetry({ phase: 'ready' })] },
  ];
  for (const c of ends) {
    pageTest(`${c.name}: the notices say they are not available`, async (ui) => {
      assert.equal(await ui.text('latestSummary'), 'Loading latest realm notices...');
      for (const event of c.events.slice(0, -1)) await ui.send(event);
      assert.equal(await ui.text('latestSummary'), 'Loading latest realm notices...', 'not while the run is going');
      await ui.send(c.events[c.events.length - 1]);
      assert.equal(await ui.text('latestSummary'), UNAVAILABLE);
      assert.equal(await ui.text('latestTitle'), 'Latest Update Notice');
      assert.equal(await feedPlaceholder(ui), '"Patch notes are not available right now."');
    });
  }

  pageTest('the realm back: the next run\'s notes replace "not available"', async (ui) => {
    await ui.send({ type: 'telemetry', phase: 'error', error: 'Failed fetching release.json' });
    assert.equal(await ui.text('latestSummary'), UNAVAILABLE);
    await ui.send(telemetry({ phase: 'checking' }), changelogEvent(), telemetry({ phase: 'ready' }));
    assert.equal(await ui.text('latestSummary'), ENTRY_NEW.summary);
    assert.equal(await ui.page.evaluate(() => document.querySelectorAll('#changelogFeed .entry').length), 2);
    assert.equal(await feedPlaceholder(ui), 'none', 'a feed with entries shows no placeholder');
    // A later run that fails keeps what the realm sent.
    await ui.send({ type: 'telemetry', phase: 'error', error: 'Failed fetching release.json' });
    assert.equal(await ui.text('latestSummary'), ENTRY_NEW.summary);
  });

  pageTest('notes that arrived stay when the run then fails', async (ui) => {
    await ui.send(changelogEvent(), { type: 'telemetry', phase: 'error', error: 'Chunk download failed' });
    assert.equal(await ui.text('latestSummary'), ENTRY_NEW.summary);
    assert.equal(await feedPlaceholder(ui), 'none');
  });

  pageTest('before the run ends the feed waits for the changelog', async (ui) => {
    assert.equal(await feedPlaceholder(ui), '"Patch notes appear here once the realm\'s changelog has arrived."');
  });

  pageTest('the next event: offline says not available, a known event stays, online names the hunt', async (ui) => {
    assert.equal(await ui.text('srvEvents'), '-');
    await ui.send({ type: 'serverStatus', ok: false });
    assert.equal(await ui.text('srvEvents'), 'Not available');
    await ui.send({ type: 'serverStatus', ok: true, server: 'OSMARIND' });
    assert.equal(await ui.text('srvEvents'), 'Normal Hunt', 'back online');
    await ui.send({ type: 'nextEvent', title: 'Castle Siege', status: 'soon', sec_delta: 90 });
    await ui.send({ type: 'serverStatus', ok: false });
    assert.equal(await ui.text('srvEvents'), 'Castle Siege in 00:01:30', 'the schedule already known stays');
  });

  pageTest('the realm offline from the start, captured for review', async (ui) => {
    await ui.send(stateEvent(), { type: 'serverStatus', ok: false }, telemetry({ phase: 'checking' }),
      { type: 'telemetry', phase: 'error', error: 'Failed fetching release.json: HTTP request failed (winerr=7)' });
    fs.mkdirSync(artifactsDir, { recursive: true });
    await ui.page.screenshot({ path: path.join(artifactsDir, 'page_offline.png'), animations: 'disabled' });
    await ui.tab('changelog');
    await ui.page.screenshot({ path: path.join(artifactsDir, 'page_offline_patch_notes.png'), animations: 'disabled' });
    assert.equal(await ui.text('srvEvents'), 'Not available');
  });
});

// ---------------------------------------------------------------------------

describe('toast', () => {
  const cases = [
    { name: 'one toast', toasts: [[0, 'Settings saved to setting.ini.']], shown: 'Settings saved to setting.ini.' },
    { name: 'a burst restarts the timer', toasts: [[0, 'first'], [1500, 'second'], [2700, 'third']], shown: 'third' },
    { name: 'a toast without text', toasts: [[0, undefined]], shown: '' },
  ];
  for (const c of cases) {
    pageTest(`toast: ${c.name} hides 2800 ms after the last`, async (ui) => {
      for (const [wait, text] of c.toasts) {
        await ui.page.clock.runFor(wait);
        await ui.send(text === undefined ? { type: 'toast' } : { type: 'toast', text });
      }
      assert.equal(await ui.hidden('toastBar'), false);
      assert.equal(await ui.text('toastBar'), c.shown);
      await ui.page.clock.runFor(2799);
      assert.equal(await ui.hidden('toastBar'), false, 'still shown at 2799 ms');
      await ui.page.clock.runFor(1);
      assert.equal(await ui.hidden('toastBar'), true, 'hidden at 2800 ms');
    });
  }

  pageTest('a screen reader reads every toast, the same text twice too', async (ui) => {
    const changes = await ui.page.evaluate(() => {
      const news = document.getElementById('toastNews');
      let count = 0;
      new MutationObserver((list) => { count += list.filter((m) => m.addedNodes.length).length; })
        .observe(news, { childList: true });
      window.__toastChanges = () => count;
      return news.getAttribute('role');
    });
    assert.equal(changes, 'status');
    for (const text of ['Settings saved to setting.ini.', 'Settings saved to setting.ini.']) {
      await ui.send({ type: 'toast', text });
    }
    assert.equal(await ui.text('toastNews'), 'Settings saved to setting.ini.');
    assert.equal(await ui.page.evaluate(() => window.__toastChanges()), 2);
    // The text stays for a reader who comes later; the visible bar goes as before.
    await ui.page.clock.runFor(2800);
    assert.equal(await ui.hidden('toastBar'), true);
    assert.equal(await ui.text('toastNews'), 'Settings saved to setting.ini.');
  });

  pageTest('the toast bar sits 22 px from the right and 86 px from the bottom', async (ui) => {
    await ui.send({ type: 'toast', text: 'Settings saved to setting.ini.' });
    const place = await ui.page.evaluate(() => {
      const css = getComputedStyle(document.getElementById('toastBar'));
      return [css.position, css.right, css.bottom];
    });
    assert.deepEqual(place, ['fixed', '22px', '86px']);
  });
});

// ---------------------------------------------------------------------------

describe('changelog', () => {
  pageTest('fills the feed and the home notice card', async (ui) => {
    await ui.send(changelogEvent());
    const cards = await ui.page.evaluate(() => [...document.getElementById('changelogFeed').children].map((c) => ({
      text: c.textContent, bold: c.querySelectorAll('b').length, items: [...c.querySelectorAll('li')].map((li) => li.textContent),
    })));
    assert.equal(cards.length, 2);
    assert.ok(cards[0].text.startsWith('v1.4.3 — Embers of the Citadel'), cards[0].text);
    assert.ok(cards[0].text.includes('2026-12-12') && cards[0].text.includes(ENTRY_NEW.summary));
    assert.deepEqual(cards[0].items, ['New siege map with three gate phases', 'Hold <Shift> to walk']);
    assert.ok(cards[1].text.startsWith('v1.4.2 — Winter Market'));
    assert.equal(cards[1].bold, 1, 'feed summaries are markup');

    assert.equal(await ui.text('latestTitle'), 'v1.4.3 — Embers of the Citadel');
    assert.equal(await ui.text('latestDate'), '2026-12-12');
    assert.equal(await ui.text('latestSummary'), ENTRY_NEW.summary);
    const items = await ui.page.evaluate(() => [...document.querySelectorAll('#latestList li')].map((li) => li.textContent));
    assert.deepEqual(items, ENTRY_NEW.highlights);
    assert.equal(await ui.hidden('whatsNewModal'), true);
    assert.equal(await ui.hidden('urgentBanner'), true);

    // A second changelog replaces the first one.
    await ui.send(changelogEvent({}, { entries: [{ version: '2.0.0', summary: '<i>plain</i>', highlights: [] }] }));
    assert.equal(await ui.page.locator('#changelogFeed > *').count(), 1);
    assert.ok((await ui.page.textContent('#changelogFeed')).startsWith('v2.0.0 — Patch Notes'));
    assert.equal(await ui.text('latestTitle'), 'v2.0.0 — Update Notice');
    assert.equal(await ui.text('latestSummary'), '<i>plain</i>', 'the home card shows the summary as text');
    assert.equal(await ui.page.locator('#latestList li').count(), 0);
  });

  pageTest('feed markup keeps formatting but never runs script or loads anything', async (ui) => {
    await ui.page.evaluate(() => { window.__pwned = 0; });
    const hostile = [
      '<img src=x onerror="window.__pwned++">',
      '<b onclick="window.__pwned++" style="color:red">bold</b>',
      '<a href="javascript:window.__pwned++">link</a>',
      '<script>window.__pwned++</script>',
      '<svg><script>window.__pwned++</script></svg>',
      '<iframe srcdoc="<script>parent.__pwned++</script>"></iframe>',
    ].join(' ');
    await ui.send(changelogEvent({}, { entries: [{ version: '9.9.9', title: '<i>T</i>', date: '<u>d</u>', summary: hostile, highlights: [] }] }));
    await ui.page.clock.runFor(1000);
    const feed = await ui.page.evaluate(() => {
      const card = document.querySelector('#changelogFeed > *');
      return {
        pwned: window.__pwned,
        attributes: [...card.querySelectorAll('*')].filter((el) => el.closest('.entrySummary, .entryTitle, .entryDate') && el.attributes.length > 0 && !el.matches('.entrySummary, .entryTitle, .entryDate')).length,
        unsafe: card.querySelectorAll('img, a, script, svg, iframe').length,
        bold: card.querySelectorAll('.entrySummary b').length,
        italic: card.querySelectorAll('.entryTitle i').length,
        text: card.querySelector('.entrySummary').textContent,
      };
    });
    assert.equal(feed.pwned, 0);
    assert.equal(feed.unsafe, 0);
    assert.equal(feed.attributes, 0);
    assert.equal(feed.bold, 1);
    assert.equal(feed.italic, 1);
    assert.ok(feed.text.includes('bold') && feed.text.includes('link'), feed.text);
  });

  const notices = [
    { name: 'from the event', event: { urgent_notice: 'Maintenance at 23:00.' }, doc: {}, text: 'NOTICE: Maintenance at 23:00.' },
    { name: 'from the document', event: {}, doc: { urgent_notice: 'Old client builds are retired.' }, text: 'NOTICE: Old client builds are retired.' },
    { name: 'the event wins', event: { urgent_notice: 'A' }, doc: { urgent_notice: 'B' }, text: 'NOTICE: A' },
    { name: 'none hides the banner again', event: {}, doc: {}, text: null },
  ];
  for (const c of notices) {
    pageTest(`urgent notice: ${c.name}`, async (ui) => {
      await ui.send(changelogEvent({ urgent_notice: 'earlier notice' }));
      await ui.send(changelogEvent(c.event, { entries: [ENTRY_NEW], ...c.doc }));
      assert.equal(await ui.hidden('urgentBanner'), c.text === null);
      if (c.text !== null) assert.equal(await ui.text('urgentText'), c.text);
    });
  }

  const dialogs = [
    { name: 'shown for a new version', event: { show_modal: true }, doc: undefined, shown: true },
    { name: 'not shown without show_modal', event: { show_modal: false }, doc: undefined, shown: false },
    { name: 'not shown when show_modal is not a boolean true', event: { show_modal: 'true' }, doc: undefined, shown: false },
    { name: 'not shown for an empty latest version', event: { show_modal: true },
      doc: { latest: '', entries: [{ ...ENTRY_NEW, version: '' }] }, shown: false },
    { name: 'not shown without entries', event: { show_modal: true }, doc: { latest: '1.4.3', entries: [] }, shown: false },
    { name: 'not shown without a document', event: { show_modal: true, changelog: undefined }, doc: undefined, shown: false, raw: true },
  ];
  for (const c of dialogs) {
    pageTest(`What's New: ${c.name}`, async (ui) => {
      const ev = c.raw ? { type: 'changelog', urgent_notice: '', ...c.event } : changelogEvent(c.event, c.doc);
      await ui.send(ev);
      assert.equal(await ui.hidden('whatsNewModal'), !c.shown);
      if (!c.shown) return;
      assert.equal(await ui.text('modalTitle'), "What's New in v1.4.3");
      assert.equal(await ui.text('modalSub'), '2026-12-12 • Embers of the Citadel');
      assert.equal(await ui.text('modalSummary'), ENTRY_NEW.summary);
      const items = await ui.page.evaluate(() => [...document.querySelectorAll('#modalList li')].map((li) => li.textContent));
      assert.deepEqual(items, ENTRY_NEW.highlights);
    });
  }

  pageTest('dismissing What\'s New posts ackChangelog with the version', async (ui) => {
    await ui.send(changelogEvent({ show_modal: true }));
    await ui.page.click('#btnModalAck');
    assert.equal(await ui.hidden('whatsNewModal'), true);
    assert.deepEqual(await ui.posted(), [{ action: 'ackChangelog', version: '1.4.3' }]);
  });

  pageTest('the dialog leaves the title bar usable', async (ui) => {
    await ui.send(changelogEvent({ show_modal: true }));
    await ui.page.click('#btnClose');
    assert.deepEqual(await ui.posted(), [{ action: 'close' }]);
  });
});

// ---------------------------------------------------------------------------

describe('launcher notice', () => {
  const NOTICE = 'Quor_Launcher 2.1.9 is available, but this launcher belongs to the package '
    + 'quor-launcher and does not update itself. Update it with your package manager (apt), or '
    + "install the package's new version from where this one came.";
  const noticeEvent = (fields = {}) => ({ type: 'launcherNotice', version: '2.1.9', text: NOTICE, ...fields });

  pageTest('a launcher that cannot update itself says which version is out and how to get it', async (ui) => {
    assert.equal(await ui.hidden('launcherNotice'), true, 'nothing before the host tells');
    await ui.send(telemetry({ phase: 'ready', files_total: 3 }), noticeEvent());
    assert.equal(await ui.hidden('launcherNotice'), false);
    assert.equal(await ui.text('launcherNoticeText'), NOTICE);
    assert.equal(await ui.page.getAttribute('#launcherNoticeText', 'role'), 'status', 'a reader hears it');
    const box = await ui.page.locator('#launcherNotice').boundingBox();
    assert.ok(box && box.height > 0 && box.height < 80, `shown in full: ${JSON.stringify(box)}`);
    assert.deepEqual(await ui.play(), { disabled: false, label: 'PLAY' }, 'the game stays a click away');
    assert.deepEqual(await ui.posted(), [], 'nothing asked of the host until the player answers');
  });

  pageTest('dismissing the notice hides it and asks the host to keep it dismissed for that version', async (ui) => {
    await ui.send(noticeEvent());
    await ui.page.click('#btnLauncherNotice');
    assert.equal(await ui.hidden('launcherNotice'), true);
    assert.deepEqual(await ui.posted(), [{ action: 'ackLauncherNotice', version: '2.1.9' }]);
    // A newer one that cannot be installed either is told again.
    await ui.send(noticeEvent({ version: '2.2.0', text: 'Quor_Launcher 2.2.0 is available.' }));
    assert.equal(await ui.hidden('launcherNotice'), false);
    await ui.page.click('#btnLauncherNotice');
    assert.deepEqual((await ui.posted()).slice(1), [{ action: 'ackLauncherNotice', version: '2.2.0' }]);
  });

  const ignored = [
    { name: 'without a version', event: { version: '' } },
    { name: 'without a text', event: { text: '' } },
    { name: 'with neither', event: { version: undefined, text: undefined } },
  ];
  for (const c of ignored) {
    pageTest(`a notice ${c.name} is not shown`, async (ui) => {
      await ui.send(noticeEvent(c.event));
      assert.equal(await ui.hidden('launcherNotice'), true);
    });
  }

  pageTest('the notice is text: markup in it is shown, never run', async (ui) => {
    await ui.page.evaluate(() => { window.__pwned = 0; });
    const text = 'Quor_Launcher 2.1.9 is available, but this user may not replace /opt/<img src=x onerror="window.__pwned++">/Quor_Launcher.';
    await ui.send(noticeEvent({ text }));
    await ui.page.clock.runFor(1000);
    assert.equal(await ui.text('launcherNoticeText'), text);
    assert.equal(await ui.page.evaluate(() => window.__pwned), 0);
    assert.equal(await ui.page.locator('#launcherNotice img').count(), 0);
  });
});

// ---------------------------------------------------------------------------
// Pause and resume, and failures a player can act on: what the dock shows, what it posts, and that
// the bar never goes back while an interrupted download is taken up again.

const MiB = 2 ** 20;

// The host's account of a failure (the launcher's sync_failure.cpp), as an "error" event carries it.
const ACCOUNTS = {
  service_unreachable: { headline: 'The patch service cannot be reached.', advice: 'Check your connection.', retried: true },
  service_timeout: { headline: 'The patch service stopped answering.', advice: 'Check your connection.', retried: true },
  transfer_cut: { headline: 'The download was cut off.', advice: 'Check your connection; what was downloaded is kept.', retried: true },
  service_error: { headline: 'The patch service is not working right now.', advice: 'The realm may be under maintenance.', retried: true },
  disk_full: { headline: 'There is not enough free space for the game.',
    advice: 'Free some space on the disk that holds the game folder, or choose another folder under Settings, then press VERIFY & REPAIR.' },
  folder_not_writable: { headline: 'The launcher cannot write to the game folder.',
    advice: 'Make sure the folder is yours and no other program is using its files, or choose another folder under Settings, then press VERIFY & REPAIR.' },
  game_running: { headline: 'The game is running, so it cannot be updated now.', advice: 'Close the game, then press VERIFY & REPAIR.' },
  folder_busy: { headline: 'Another launcher is updating this game folder.', advice: 'Let it finish or close it, then press VERIFY & REPAIR.' },
  security: { headline: "SECURITY ERROR: the realm's update failed the launcher's security check.",
    advice: "Nothing of it was installed, and the game is not started until the check passes. Tell the realm's staff; the details below help them." },
  damaged_release: { headline: "The realm's update is damaged or incomplete.",
    advice: "Nothing was replaced with it. Press VERIFY & REPAIR later; if it fails again, tell the realm's staff." },
  other: { headline: 'The update could not finish.',
    advice: "Press VERIFY & REPAIR to try again; if it fails again, send the details below to the realm's staff." },
};

// The failed run's last event: the engine's text and the host's account of it.
function failureEvent(kind, error, retryInSec = 0, fields = {}) {
  const a = ACCOUNTS[kind];
  return telemetry({ phase: 'error', error, ...fields,
    failure: { kind, headline: a.headline, advice: a.advice, retried: !!a.retried, retry_in_sec: retryInSec } });
}

function download(got, want, fields = {}) {
  return telemetry({ phase: 'downloading', mbps: 1, chunks_total: 40, bytes_downloaded: got * MiB,
    bytes_download_total: want * MiB, ...fields });
}

describe('pause, resume and failures', () => {
  const visible = (ui, id) => ui.page.isVisible('#' + id);

  pageTest('Pause while a download runs, Resume in its place once paused', async (ui) => {
    for (const phase of ['checking', 'verifying', 'applying', 'ready']) {
      await ui.send(telemetry({ phase, files_total: 3 }));
      assert.equal(await visible(ui, 'btnPause'), false, phase);
    }
    await ui.send(download(12, 40, { first_install: true }));
    assert.equal(await visible(ui, 'btnPause'), true);
    assert.equal(await visible(ui, 'btnResume'), false);
    assert.equal(await visible(ui, 'btnVerify'), false, 'Pause in its place');
    await ui.page.click('#btnPause');
    assert.deepEqual((await ui.posted()).at(-1), { action: 'pauseSync' });
    assert.equal(await ui.text('phaseLabel'), 'Pausing...');
    assert.equal(await ui.page.isDisabled('#btnPause'), true);
    // The run's progress reaches the page until it has stopped.
    await ui.send(download(12.5, 40, { first_install: true }));
    assert.equal(await ui.text('phaseLabel'), 'Pausing...');

    await ui.send({ type: 'syncPaused' });
    assert.equal(await ui.text('phaseLabel'), 'Install paused: 12.5 / 40.0 MiB');
    assert.equal(await visible(ui, 'btnResume'), true);
    assert.equal(await visible(ui, 'btnPause'), false);
    assert.deepEqual(await ui.play(), { disabled: true, label: 'PAUSED' });
    assert.equal(await ui.text('integrityLabel'), 'Paused');
    assert.equal(await ui.text('deltaBadge'), 'Install Paused');
    assert.equal(await visible(ui, 'failureHelp'), false, 'a pause is no failure');
    assert.equal(await ui.fill(), 46.9);
    assert.equal(await visible(ui, 'btnVerify'), true);
    assert.equal(await ui.text('cliVer'), 'Not Installed');

    await ui.page.click('#btnResume');
    assert.deepEqual((await ui.posted()).at(-1), { action: 'resumeSync' });
    assert.equal(await ui.text('phaseLabel'), 'Resuming...');
    assert.equal(await visible(ui, 'btnResume'), false);
    await ui.send(telemetry({ phase: 'checking', first_install: true }));
    assert.equal(await ui.text('phaseLabel'), 'Checking for updates...');
  });

  pageTest('a paused update leaves the installed game to play', async (ui) => {
    await ui.send(stateEvent(), download(5, 20, { bytes_saved_delta: 3 * 2 ** 30 }));
    await ui.page.click('#btnPause');
    await ui.send({ type: 'syncPaused' });
    assert.equal(await ui.text('phaseLabel'), 'Update paused: 5.0 / 20.0 MiB');
    assert.deepEqual(await ui.play(), { disabled: false, label: 'PLAY (LOCAL)' });
    assert.equal(await ui.text('deltaBadge'), 'Update Paused');
  });

  // The whole road of an install paused and taken up again: the bar and the bytes never go back,
  // though the next run checks the game first and loses the pieces that were in flight.
  pageTest('the bar and the figures go on from where the pause left them', async (ui) => {
    const road = [
      telemetry({ phase: 'checking', first_install: true }),
      telemetry({ phase: 'verifying', first_install: true, files_done: 40, files_total: 80 }),
      download(0, 40, { first_install: true }),
      download(6, 40, { first_install: true }),
      download(12.3, 40, { first_install: true }),
      'pause', { type: 'syncPaused' }, 'resume',
      telemetry({ phase: 'checking', first_install: true }),
      telemetry({ phase: 'verifying', first_install: true, files_done: 0, files_total: 80 }),
      telemetry({ phase: 'verifying', first_install: true, files_done: 80, files_total: 80 }),
      // 11.9 MiB were received whole; the rest of the chunks in flight are downloaded again.
      download(0, 28.1, { first_install: true, bytes_resumed: 11.9 * MiB }),
      download(0.3, 28.1, { first_install: true, bytes_resumed: 11.9 * MiB }),
      download(4.1, 28.1, { first_install: true, bytes_resumed: 11.9 * MiB }),
      download(28.1, 28.1, { first_install: true, bytes_resumed: 11.9 * MiB }),
      telemetry({ phase: 'applying', first_install: true, current_file: 'engine.exe' }),
      telemetry({ phase: 'ready', first_install: true, files_total: 80, game_version: '1.0.0' }),
    ];
    const fills = [];
    const labels = [];
    for (const step of road) {
      if (step === 'pause') await ui.page.click('#btnPause');
      else if (step === 'resume') await ui.page.click('#btnResume');
      else await ui.send(step);
      fills.push(await ui.fill());
      labels.push(await ui.text('phaseLabel'));
    }
    // From the pause on (the bar's own steps before it are the run's: checks, then download).
    for (let i = road.indexOf('pause') + 1; i < fills.length; i++) {
      assert.ok(fills[i] >= fills[i - 1], `the bar went back at step ${i}: ${fills.join(' ')}`);
    }
    const bytes = labels.map((l) => /: ([0-9.]+) \/ ([0-9.]+) MiB/.exec(l)).filter(Boolean);
    for (const [, , want] of bytes) assert.equal(want, '40.0', labels.join(' | '));
    for (let i = 1; i < bytes.length; i++) {
      assert.ok(parseFloat(bytes[i][1]) >= parseFloat(bytes[i - 1][1]), labels.join(' | '));
    }
    assert.ok(labels.includes('Installing: 12.3 / 40.0 MiB'), 'held while the resumed run has less');
    assert.ok(labels.includes('Installing: 16.0 / 40.0 MiB'), labels.join(' | '));
    assert.equal(fills.at(-1), 100);
  });

  pageTest('a release published while paused starts its own figures, the bar waiting where it was', async (ui) => {
    await ui.send(stateEvent(), download(15, 20));
    const paused = await ui.fill();
    await ui.page.click('#btnPause');
    await ui.send({ type: 'syncPaused' });
    await ui.page.click('#btnResume');
    await ui.send(telemetry({ phase: 'checking' }), download(2, 30));
    assert.equal(await ui.text('phaseLabel'), 'Downloading update: 2.0 / 30.0 MiB');
    assert.equal(await ui.fill(), paused);
    await ui.send(download(29, 30));
    assert.ok(await ui.fill() > paused);
  });

  pageTest('a failure shows its headline, what to do, and the launcher\'s own words', async (ui) => {
    await ui.send(stateEvent(), download(3, 20));
    const error = 'Dravelin client (engine.exe) is currently running. Close it before applying updates.';
    await ui.send(failureEvent('game_running', error));
    assert.equal(await ui.text('phaseLabel'), ACCOUNTS.game_running.headline);
    assert.equal(await ui.text('failureAdvice'), ACCOUNTS.game_running.advice);
    assert.equal(await ui.text('failureDetail'), error);
    assert.equal(await ui.page.getAttribute('#failureDetail', 'title'), error);
    assert.equal(await visible(ui, 'failureHelp'), true);
    assert.equal(await visible(ui, 'btnRetryNow'), false, 'not tried again by itself');
    assert.equal(await visible(ui, 'btnPause'), false);
    assert.deepEqual(await ui.play(), { disabled: false, label: 'PLAY (LOCAL)' });
    assert.equal(await ui.fill(), 100);
    // The next run clears it.
    await ui.send(telemetry({ phase: 'checking' }));
    assert.equal(await visible(ui, 'failureHelp'), false);
  });

  pageTest('a network failure counts down to the next try, with Retry Now and Pause beside it', async (ui) => {
    await ui.send(stateEvent(), download(8, 20));
    const fill = await ui.fill();
    await ui.send(failureEvent('service_unreachable',
      'Chunk download failed (chunks/69/696b.zst): HTTP request failed (winerr=7)', 30));
    assert.equal(await ui.text('phaseLabel'), 'The patch service cannot be reached.');
    assert.equal(await ui.text('failureAdvice'), 'Check your connection. The launcher tries again in 30 s.');
    assert.equal(await ui.fill(), fill, 'the bar stays where the download stood');
    assert.equal(await visible(ui, 'btnRetryNow'), true);
    assert.equal(await visible(ui, 'btnPause'), true);
    await ui.page.clock.runFor(1000);
    assert.equal(await ui.text('failureAdvice'), 'Check your connection. The launcher tries again in 29 s.');
    await ui.page.clock.runFor(29000);
    assert.equal(await ui.text('failureAdvice'), 'Check your connection. Trying again now...');

    await ui.send(failureEvent('service_unreachable', 'Failed fetching release.json: HTTP request failed (winerr=7)', 15));
    assert.equal(await ui.text('failureAdvice'), 'Check your connection. The launcher tries again in 15 s.');
    await ui.page.click('#btnRetryNow');
    assert.deepEqual((await ui.posted()).at(-1), { action: 'retrySync' });
    assert.equal(await ui.text('failureAdvice'), 'Check your connection. Trying again now...');
    assert.equal(await visible(ui, 'btnRetryNow'), false);
    // The try runs, and goes on where the download stood.
    await ui.send(telemetry({ phase: 'checking' }));
    assert.equal(await ui.fill(), fill);
    await ui.send(download(0, 12, { bytes_resumed: 8 * MiB }));
    assert.equal(await ui.text('phaseLabel'), 'Downloading update: 8.0 / 20.0 MiB');
  });

  pageTest('Pause between tries stops the countdown', async (ui) => {
    await ui.send(stateEvent(), download(8, 20),
      failureEvent('transfer_cut', 'Chunk download failed (chunks/69/696b.zst): Truncated transfer', 5));
    await ui.page.click('#btnPause');
    assert.deepEqual((await ui.posted()).at(-1), { action: 'pauseSync' });
    await ui.send({ type: 'syncPaused' });
    assert.equal(await ui.text('phaseLabel'), 'Update paused: 8.0 / 20.0 MiB');
    assert.equal(await visible(ui, 'failureHelp'), false);
    assert.equal(await visible(ui, 'btnResume'), true);
  });

  pageTest('after a SECURITY ERROR nothing on the page says the game is ready', async (ui) => {
    await ui.send(stateEvent(), telemetry({ phase: 'ready', files_total: 80, game_version: '1.4.2' }));
    assert.equal(await ui.text('deltaBadge'), 'Ready to Launch');
    await ui.send(failureEvent('security', 'SECURITY ERROR: Invalid Ed25519 signature on release.json'));
    assert.deepEqual(await ui.play(), { disabled: true, label: 'BLOCKED' });
    assert.equal(await ui.text('phaseLabel'), ACCOUNTS.security.headline);
    const shown = await ui.page.evaluate(() => document.body.innerText);
    for (const contradiction of ['Ready to Launch', 'Verified', 'Offline Mode', 'ready to play', 'tries again']) {
      assert.equal(shown.includes(contradiction), false, `"${contradiction}" beside BLOCKED`);
    }
    assert.equal(await ui.text('integrityLabel'), 'Blocked');
    assert.equal(await visible(ui, 'btnRetryNow'), false);
  });

  // Every kind as a player meets it, in the dock's room: nothing cut, nothing over the buttons.
  pageTest('each kind of failure in the dock, captured', async (ui) => {
    const errors = {
      service_unreachable: ['Chunk download failed (chunks/41/413f8a9ccce894f15f7f99187332cff083548bfe90f04455e2b1c5d6e7f80912.zst): HTTP request failed (winerr=7)', 30],
      service_timeout: ['Chunk download failed (chunks/69/696b0c1e2d3f.zst): ReadData failed (winerr=28)', 15],
      transfer_cut: ['Chunk download failed (chunks/69/696b0c1e2d3f.zst): Truncated transfer', 5],
      service_error: ['Failed fetching release.json: HTTP 503', 60],
      disk_full: ['Not enough disk space in /home/player/Games/OSMARIND: 4.8 GiB needed, 1.2 GiB free', 0],
      folder_not_writable: ['Cannot write staging file: data/world/regions/citadel_of_vel_karath_gate_phase_3.pak', 0],
      game_running: ['Dravelin client (engine.exe) is currently running. Close it before applying updates.', 0],
      folder_busy: ['Another launcher is updating this client folder: /home/player/Games/OSMARIND', 0],
      security: ['SECURITY ERROR: Invalid Ed25519 signature on release.json', 0],
      damaged_release: ['Compressed chunk SHA-256 mismatch: 696b0c1e2d3f4a5b6c7d8e9f00112233445566778899aabbccddeeff00112233', 0],
      other: ['Unexpected sync thread error.', 0],
    };
    fs.mkdirSync(artifactsDir, { recursive: true });
    await ui.send(stateEvent(), { type: 'serverStatus', ok: false });
    for (const [kind, [error, wait]] of Object.entries(errors)) {
      await ui.send(telemetry({ phase: 'checking' }), download(9, 31), failureEvent(kind, error, wait));
      const layout = await ui.page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const el = (id) => document.getElementById(id);
        const whole = (id) => el(id).scrollWidth <= el(id).clientWidth + 1 && el(id).scrollHeight <= el(id).clientHeight + 1;
        const dock = box('dock');
        const inside = ['phaseLabel', 'failureAdvice', 'failureDetail', 'btnRetryNow', 'btnVerify', 'btnPlay']
          .filter((id) => el(id).offsetWidth > 0)
          .every((id) => box(id).top >= dock.top && box(id).bottom <= dock.bottom);
        const info = box('failureAdvice');
        const buttons = ['btnPause', 'btnVerify'].filter((id) => el(id).offsetWidth > 0).map(box);
        const apart = buttons.every((b) => info.right <= b.left);
        return { headline: whole('phaseLabel'), advice: whole('failureAdvice'), detail: whole('failureDetail'),
                 inside, apart };
      });
      assert.deepEqual(layout, { headline: true, advice: true, detail: true, inside: true, apart: true }, kind);
      await ui.page.screenshot({ path: path.join(artifactsDir, `page_failure_${kind}.png`), animations: 'disabled' });
    }
  });

  pageTest('downloading, paused and retrying in the dock, captured', async (ui) => {
    fs.mkdirSync(artifactsDir, { recursive: true });
    await ui.send(stateEvent({}, { installed_version: '', client_dir: '/home/player/Games/OSMARIND' }),
      { type: 'serverStatus', ok: true, server: 'OSMARIND', online_players: 1284, events: {} });
    for (let i = 0; i <= 30; i++) {
      await ui.send(download(0.4 * i, 41.6, { first_install: true, mbps: [0, 0, 4, 0][i % 4], active_streams: 8 }));
      await ui.page.clock.runFor(100);
    }
    await ui.page.screenshot({ path: path.join(artifactsDir, 'page_downloading.png'), animations: 'disabled' });
    await ui.page.click('#btnPause');
    await ui.send({ type: 'syncPaused' });
    await ui.page.screenshot({ path: path.join(artifactsDir, 'page_paused.png'), animations: 'disabled' });
    await ui.page.click('#btnResume');
    await ui.send(telemetry({ phase: 'checking', first_install: true }),
      failureEvent('service_unreachable', 'Failed fetching release.json: HTTP request failed (winerr=7)', 15,
        { first_install: true }));
    await ui.page.clock.runFor(3000);
    await ui.page.screenshot({ path: path.join(artifactsDir, 'page_retrying.png'), animations: 'disabled' });
    assert.equal(await ui.text('failureAdvice'), 'Check your connection. The launcher tries again in 12 s.');
    assert.deepEqual(await ui.play(), { disabled: true, label: 'NOT INSTALLED' });
  });
});

// ---------------------------------------------------------------------------

describe('look', () => {
  pageTest('a realistic session, captured for review', async (ui) => {
    await ui.send(
      stateEvent({ width: 1920, height: 1080, borderless: 1, fps_cap: 144 }),
      { type: 'serverStatus', ok: true, server: 'OSMARIND', online_players: 1284, events: { 'Double Drop': true } },
      changelogEvent({}, {
        latest: '1.4.3',
        entries: [{
          version: '1.4.3', title: 'Embers of the Citadel', date: '2026-12-12',
          summary: 'The Ember Throne siege opens this weekend, with a balance pass for ranged classes and a faster client start.',
          highlights: ['New siege map: the Citadel of Vel\'Karath with three gate phases',
                       'Archer and Mage critical damage lowered by 6%',
                       'Item cooldown timers now survive map changes',
                       'Fixed a crash when opening the guild storage twice'],
        }, ENTRY_OLD],
      }),
      { type: 'nextEvent', title: 'Castle Siege', status: 'upcoming', sec_delta: 8040, server_unix: 1797100000 },
      ...[3.1, 6.8, 9.5, 12.2, 15.0, 13.7, 16.9, 19.4, 16.2, 18.8, 21.3, 20.1, 18.4].map((mbps, i) => telemetry({
        phase: 'downloading', mbps, active_streams: 6, chunks_done: 120 + i, chunks_total: 412,
        bytes_downloaded: 96000000 + i * 1000000, bytes_download_total: 286000000, current_file: 'data/world/citadel.pak',
      })),
    );

    // Design tokens a player notices.
    const box = (sel) => ui.page.locator(sel).boundingBox();
    const play = await box('#btnPlay');
    assert.ok(play.width >= 170 && play.height >= 44, `PLAY is ${play.width} x ${play.height}`);
    assert.equal((await box('.track')).height, 10);
    assert.equal((await box('#titleBar')).height, 46);
    const canvas = await ui.page.evaluate(() => [document.getElementById('spark').width, document.getElementById('spark').height]);
    assert.deepEqual(canvas, [110, 26]);
    const overflow = await ui.page.evaluate(() =>
      [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
    assert.deepEqual(overflow, [1040, 640], 'the page fits the window');

    fs.mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, 'page.png');
    await ui.page.screenshot({ path: file, animations: 'disabled' });
    assert.ok(fs.statSync(file).size > 10000);
  });

  pageTest('the settings page with the game folder and the download limit, captured', async (ui) => {
    // With the realm's notice shown, which leaves the cards the least room.
    await ui.send(stateEvent({}, { client_dir: '/home/player/Games/OSMARIND', download_limit_kib: 20480 }),
      changelogEvent({ urgent_notice: 'Realm maintenance on Thursday from 06:00 to 08:00 UTC.' }));
    await ui.tab('settings');
    // Both new rows sit inside their card's visible area, not below its fold.
    for (const id of ['sClientDir', 'btnChooseDir', 'btnUninstall', 'sDownloadLimit', 'btnSaveSettings']) {
      const inside = await ui.page.evaluate((i) => {
        const el = document.getElementById(i).getBoundingClientRect();
        const card = document.getElementById(i).closest('.card').getBoundingClientRect();
        return el.top >= card.top && el.bottom <= card.bottom && el.width > 0;
      }, id);
      assert.ok(inside, `${id} is shown without scrolling`);
    }
    fs.mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, 'page_settings.png');
    await ui.page.screenshot({ path: file, animations: 'disabled' });
    assert.ok(fs.statSync(file).size > 10000);
  });

  pageTest('a failure in the dock is read whole, and the next run brings the figures back', async (ui) => {
    const shown = () => ui.page.evaluate(() => {
      const label = document.getElementById('phaseLabel');
      const stats = document.querySelector('.dockStats');
      return { whole: label.scrollWidth <= label.clientWidth && label.scrollHeight <= label.clientHeight,
               lines: Math.round(label.clientHeight / parseFloat(getComputedStyle(label).lineHeight)),
               figures: stats.offsetWidth > 0, title: label.title };
    });
    const failures = [
      'No folder for the game: choose one under Settings, Game Folder.',
      'Not enough disk space in /home/player/Games/OSMARIND: 4.8 GiB needed, 1.2 GiB free',
      'Cannot write staging file: data/world/regions/citadel_of_vel_karath_gate_phase_3.pak in ' +
        '/media/player/Second Disk/Games/OSMARIND (No space left on device)',
    ];
    for (const error of failures) {
      await ui.send(telemetry({ phase: 'downloading', first_install: true, chunks_total: 40 }));
      await ui.send({ type: 'telemetry', phase: 'error', first_install: true, error });
      const failed = await shown();
      fs.mkdirSync(artifactsDir, { recursive: true });
      await ui.page.screenshot({ path: path.join(artifactsDir, 'page_failure.png'), animations: 'disabled' });
      assert.ok(failed.whole, `cut off: ${error} ${JSON.stringify(failed)}`);
      assert.ok(failed.lines <= 3, `${failed.lines} lines: ${error}`);
      assert.equal(failed.figures, false, 'the figures give the failure their room');
      assert.equal(failed.title, error);
    }
    await ui.send(telemetry({ phase: 'checking' }));
    const next = await shown();
    assert.equal(next.figures, true);
    assert.equal(next.title, '');
  });

  pageTest('a first install in the dock, captured', async (ui) => {
    await ui.send(stateEvent({}, { installed_version: '', client_dir: '/home/player/Games/OSMARIND' }),
      { type: 'serverStatus', ok: true, server: 'OSMARIND', online_players: 1284, events: {} });
    const GiB = 1024 ** 3;
    for (let i = 0; i <= 10; i++) {
      await ui.send(telemetry({ phase: 'downloading', first_install: true, mbps: 33 + i % 3, active_streams: 8,
        chunks_done: 100 * i, chunks_total: 4000, bytes_downloaded: Math.round(i * 0.12 * GiB),
        bytes_download_total: Math.round(4.8 * GiB) }));
      await ui.page.clock.runFor(3000);
    }
    fs.mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, 'page_first_install.png');
    await ui.page.screenshot({ path: file, animations: 'disabled' });
    assert.ok(fs.statSync(file).size > 10000);
  });
});

// ---------------------------------------------------------------------------
// The installed game: the first install asked before any download, a move to another folder
// and an uninstall, each asked first and then followed in the dock.

const GiB = 1024 * MiB;

function installOffer(fields = {}) {
  return {
    type: 'installOffer', folder: '/home/player/Games/OSMARIND', game_version: '1.0.0',
    download_bytes: Math.round(39.7 * MiB), space_needed: Math.round(41.6 * MiB),
    free_known: true, free_bytes: Math.round(120.3 * GiB), fits: true, error: '', ...fields,
  };
}

function moveQuestion(fields = {}) {
  return {
    type: 'moveQuestion', from: '/home/player/Games/OSMARIND', to: '/media/player/Second Disk/OSMARIND',
    game_bytes: Math.round(41.6 * MiB), player_files: 3, player_bytes: 2048 + 36, links: 0,
    same_disk: true, space_needed: 0, free_known: true, free_bytes: Math.round(80 * GiB), fits: true,
    error: '', ...fields,
  };
}

async function shot(ui, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name);
  await ui.page.screenshot({ path: file, animations: 'disabled' });
  assert.ok(fs.statSync(file).size > 10000);
}

// Every text of the dialog is seen whole inside the window.
async function assertDialogFits(ui, id) {
  const fits = await ui.page.evaluate((i) => {
    const dialog = document.querySelector('#' + i + ' .dialog').getBoundingClientRect();
    const cut = [...document.querySelectorAll('#' + i + ' .dialog *')].filter((el) => {
      if (el.offsetWidth === 0 || el.closest('.path')) return false;
      return el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow !== 'visible';
    }).map((el) => el.id || el.className);
    return { inside: dialog.top >= 47 && dialog.bottom <= 640 && dialog.left >= 0 && dialog.right <= 1040, cut };
  }, id);
  assert.ok(fits.inside, `${id} leaves the window`);
  assert.deepEqual(fits.cut, [], `${id} cuts a text`);
}

const focused = (ui) => ui.page.evaluate(() => document.activeElement && document.activeElement.id);

describe('installed game', () => {
  pageTest('the first install shows the folder, the download and the free space before anything is downloaded', async (ui) => {
    await ui.send(stateEvent({}, { installed_version: '', client_dir: '/home/player/Games/OSMARIND' }),
      { type: 'serverStatus', ok: true, server: 'OSMARIND', online_players: 1284, events: {} },
      installOffer());
    assert.equal(await ui.hidden('installModal'), false);
    assert.equal(await ui.text('installFolder'), '/home/player/Games/OSMARIND');
    assert.equal(await ui.text('installDownload'), '39.7 MiB');
    assert.equal(await ui.text('installSpace'), '41.6 MiB');
    assert.equal(await ui.text('installFree'), '120.3 GiB');
    assert.equal(await ui.hidden('installProblem'), true);
    assert.equal(await focused(ui), 'btnInstall', 'the dialog takes the focus');
    assert.deepEqual(await ui.play(), { disabled: false, label: 'INSTALL' });
    assert.equal(await ui.text('cliVer'), 'Not Installed');
    assert.deepEqual(await ui.posted(), [], 'nothing asked of the host before Install');
    await assertDialogFits(ui, 'installModal');
    await shot(ui, 'page_install_offer.png');

    await ui.page.click('#btnInstall');
    assert.deepEqual(await ui.posted(), [{ action: 'installGame', folder: '/home/player/Games/OSMARIND' }]);
    assert.equal(await ui.hidden('installModal'), true);
    assert.deepEqual(await ui.play(), { disabled: true, label: 'INSTALLING' });
  });

  pageTest('without room for the game Install is off and Change… is offered', async (ui) => {
    await ui.send(stateEvent({}, { installed_version: '' }),
      installOffer({ free_bytes: Math.round(12.5 * MiB), fits: false }));
    assert.equal(await ui.page.isDisabled('#btnInstall'), true);
    assert.equal(await ui.hidden('installProblem'), false);
    assert.equal(await ui.text('installProblem'),
      'Not enough free space in this folder: 41.6 MiB needed, 12.5 MiB free. Free some space, or choose another folder with Change…');
    assert.equal(await focused(ui), 'btnInstallChange');
    assert.equal(await ui.text('phaseLabel'), 'Not enough free space for the game.');
    await shot(ui, 'page_install_no_room.png');
    await ui.page.click('#btnInstallChange');
    assert.deepEqual(await ui.posted(), [{ action: 'chooseClientFolder' }]);
  });

  pageTest('a realm that cannot tell the size still lets the player install', async (ui) => {
    await ui.send(stateEvent({}, { installed_version: '' }),
      installOffer({ error: 'HTTP request failed (release.json): connection refused', download_bytes: 0, space_needed: 0 }));
    assert.equal(await ui.text('installDownload'), 'Unknown until the realm answers');
    assert.equal(await ui.page.isDisabled('#btnInstall'), false);
    assert.equal(await ui.text('installProblem'),
      'The size cannot be told now (HTTP request failed (release.json): connection refused). Install tries all the same.');
    await assertDialogFits(ui, 'installModal');
    await shot(ui, 'page_install_size_unknown.png');
  });

  pageTest('Not Now keeps the question for the INSTALL button, and Escape says Not Now', async (ui) => {
    await ui.send(stateEvent({}, { installed_version: '', client_dir: '/home/player/Games/OSMARIND' }), installOffer());
    await ui.page.keyboard.press('Escape');
    assert.equal(await ui.hidden('installModal'), true);
    await ui.page.click('#btnPlay');
    assert.equal(await ui.hidden('installModal'), false, 'INSTALL shows the offer again');
    assert.deepEqual(await ui.posted(), [], 'PLAY starts nothing while there is no game');
    await ui.page.click('#btnInstallLater');
    // Another folder since: INSTALL asks the host for a new offer.
    await ui.send(stateEvent({}, { installed_version: '', client_dir: '/media/player/Games/OSMARIND' }));
    await ui.page.click('#btnPlay');
    assert.deepEqual(await ui.posted(), [{ action: 'sync' }]);
  });

  pageTest("What's New waits until the game is installed", async (ui) => {
    await ui.send(stateEvent({}, { installed_version: '', last_seen_changelog: '' }), installOffer());
    await ui.page.click('#btnInstall');
    await ui.send(telemetry({ phase: 'checking', first_install: true }),
      changelogEvent({ show_modal: true }),
      telemetry({ phase: 'downloading', first_install: true, chunks_total: 40, bytes_download_total: 40 * MiB }));
    assert.equal(await ui.hidden('whatsNewModal'), true, 'not over the install');
    assert.equal(await ui.text('latestTitle'), 'v1.4.3 — Embers of the Citadel', 'the notices are filled');
    await ui.send(telemetry({ phase: 'ready', first_install: true, files_total: 84, game_version: '1.4.3' }));
    assert.equal(await ui.hidden('whatsNewModal'), false);
    assert.deepEqual(await ui.play(), { disabled: false, label: 'PLAY' });
  });

  pageTest('an installed game keeps its What\'s New as before', async (ui) => {
    await ui.send(stateEvent(), telemetry({ phase: 'checking' }), changelogEvent({ show_modal: true }));
    assert.equal(await ui.hidden('whatsNewModal'), false);
  });

  pageTest('a move is asked first, then followed in the dock', async (ui) => {
    await ui.send(stateEvent(), telemetry({ phase: 'ready', files_total: 84, game_version: '1.4.2' }), moveQuestion());
    assert.equal(await ui.hidden('moveModal'), false);
    assert.equal(await ui.text('moveFrom'), '/home/player/Games/OSMARIND');
    assert.equal(await ui.text('moveTo'), '/media/player/Second Disk/OSMARIND');
    assert.equal(await ui.text('moveGameSize'), '41.6 MiB');
    assert.equal(await ui.text('movePlayerSize'), '3 files, 2.0 KiB');
    assert.equal(await ui.text('moveHow'), 'The same disk: the files are moved at once, nothing is copied.');
    assert.equal(await focused(ui), 'btnMove');
    await assertDialogFits(ui, 'moveModal');
    await shot(ui, 'page_move_question.png');
    await ui.page.click('#btnMove');
    assert.deepEqual(await ui.posted(), [{ action: 'moveGame', from: '/home/player/Games/OSMARIND', to: '/media/player/Second Disk/OSMARIND' }]);

    await ui.send({ type: 'gameMove', phase: 'moving', from: '/home/player/Games/OSMARIND', to: '/media/player/Second Disk/OSMARIND',
      files_done: 40, files_total: 84, bytes_done: Math.round(20.8 * MiB), bytes_total: Math.round(41.6 * MiB), error: '' });
    assert.deepEqual(await ui.play(), { disabled: true, label: 'MOVING' });
    assert.equal(await ui.text('phaseLabel'), 'Moving the game: 20.8 / 41.6 MiB');
    assert.equal(await ui.fill(), 50);
    assert.equal(await ui.page.isDisabled('#btnChooseDir'), true);
    await shot(ui, 'page_moving.png');
    await ui.send({ type: 'gameMove', phase: 'moved', from: '/home/player/Games/OSMARIND', to: '/media/player/Second Disk/OSMARIND',
      files_done: 84, files_total: 84, bytes_done: 1, bytes_total: 1, error: '' });
    assert.deepEqual(await ui.play(), { disabled: false, label: 'PLAY' });
    assert.equal(await ui.text('phaseLabel'), 'The game was moved and is ready to play.');
    assert.equal(await ui.page.isDisabled('#btnChooseDir'), false);
  });

  pageTest('a move to a disk without room cannot be confirmed, and a failed move plays the old install', async (ui) => {
    await ui.send(stateEvent(), telemetry({ phase: 'error', error: 'HTTP request failed (release.json)' }),
      moveQuestion({ same_disk: false, space_needed: Math.round(41.7 * MiB), free_bytes: Math.round(0.9 * MiB), fits: false }));
    assert.equal(await ui.page.isDisabled('#btnMove'), true);
    assert.equal(await ui.text('moveProblem'),
      'Not enough free space there: 41.7 MiB needed, 921.6 KiB free. Nothing was changed; choose another folder with Change…');
    assert.ok((await ui.text('moveHow')).startsWith('Another disk: 41.7 MiB is copied there and checked'));
    assert.equal(await focused(ui), 'btnMoveChange');
    await shot(ui, 'page_move_no_room.png');
    await ui.page.keyboard.press('Escape');
    assert.deepEqual(await ui.posted(), [{ action: 'cancelMove' }]);

    await ui.send({ type: 'gameMove', phase: 'moving', from: 'a', to: 'b', files_done: 0, files_total: 0, bytes_done: 0, bytes_total: 0, error: '' });
    await ui.send({ type: 'gameMove', phase: 'failed', from: 'a', to: 'b', files_done: 0, files_total: 0, bytes_done: 0, bytes_total: 0,
      error: 'Cannot write data/a.pak in the new folder: No space left on device' });
    assert.deepEqual(await ui.play(), { disabled: false, label: 'PLAY (LOCAL)' }, 'PLAY as it was before the move');
    assert.equal(await ui.text('phaseLabel'),
      'The game could not be moved and stays where it was: Cannot write data/a.pak in the new folder: No space left on device');
    await shot(ui, 'page_move_failed.png');
  });

  pageTest('uninstall asks with the folder and the size, and the player\'s files stay unless ticked', async (ui) => {
    await ui.send(stateEvent(), telemetry({ phase: 'ready', files_total: 84, game_version: '1.4.2' }));
    await ui.tab('settings');
    await ui.page.click('#btnUninstall');
    assert.deepEqual(await ui.posted(), [{ action: 'askUninstall' }]);
    await ui.send({ type: 'uninstallQuestion', folder: '/home/player/Games/OSMARIND', game_files: 86,
      game_bytes: Math.round(41.6 * MiB), player_files: 3, player_bytes: 2084, links: 0, error: '' });
    assert.equal(await ui.hidden('uninstallModal'), false);
    assert.equal(await ui.text('uninstallSub'),
      'This removes the game files the launcher installed in /home/player/Games/OSMARIND: 41.6 MiB.');
    assert.equal(await ui.text('uninstallPlayerText'),
      'Also remove my own files in this folder (3 files, 2.0 KiB: settings, screenshots and the like)');
    assert.equal(await ui.value('uninstallPlayerFiles'), false);
    assert.equal(await focused(ui), 'btnUninstallCancel', 'the safe answer has the focus');
    await assertDialogFits(ui, 'uninstallModal');
    await shot(ui, 'page_uninstall_question.png');
    await ui.page.click('#uninstallModal label.check');
    await ui.page.click('#btnUninstallConfirm');
    assert.deepEqual((await ui.posted()).slice(1),
      [{ action: 'uninstallGame', folder: '/home/player/Games/OSMARIND', with_player_files: true }]);
    await ui.send({ type: 'gameUninstall', phase: 'removing', folder: '/home/player/Games/OSMARIND', files_removed: 0, bytes_removed: 0, left_behind: 0, error: '' });
    assert.deepEqual(await ui.play(), { disabled: true, label: 'REMOVING' });
    await shot(ui, 'page_uninstalling.png');
    await ui.send(stateEvent({}, { installed_version: '' }),
      { type: 'gameUninstall', phase: 'removed', folder: '/home/player/Games/OSMARIND', files_removed: 89, bytes_removed: 1, left_behind: 0, error: '' });
    assert.deepEqual(await ui.play(), { disabled: false, label: 'INSTALL' });
    assert.equal(await ui.text('cliVer'), 'Not Installed');
    assert.equal(await ui.text('phaseLabel'), 'The game was uninstalled.');
    await ui.page.click('#btnPlay');
    assert.deepEqual((await ui.posted()).slice(2), [{ action: 'sync' }], 'INSTALL asks for the offer');
  });
});

// ---------------------------------------------------------------------------

describe('release channels', () => {
  const options = (ui) => ui.page.evaluate(() =>
    [...document.getElementById('sChannel').options].map((o) => [o.value, o.textContent]));
  const applied = async (ui) => {
    await ui.page.evaluate(() => { window.__posted.length = 1; });
    await ui.page.click('#btnSaveSettings');
    const posted = await ui.posted();
    assert.equal(posted.length, 1);
    return posted[0].data.channel;
  };

  pageTest('the list offers Live, the channels the realm lists and the one followed', async (ui) => {
    await ui.tab('settings');
    assert.deepEqual(await options(ui), [['live', 'Live']], 'before anything is known');
    const cases = [
      { name: 'live, nothing listed', prefs: { channel: 'live' }, listed: [],
        expect: [['live', 'Live']], selected: 'live', pill: null },
      { name: 'the realm lists two', prefs: { channel: 'live' }, listed: ['staging', 'pts-2'],
        expect: [['live', 'Live'], ['staging', 'Staging'], ['pts-2', 'Pts-2']], selected: 'live', pill: null },
      { name: 'following a channel the realm lists', prefs: { channel: 'staging' }, listed: ['staging'],
        expect: [['live', 'Live'], ['staging', 'Staging']], selected: 'staging', pill: 'Staging' },
      { name: 'following one it no longer lists', prefs: { channel: 'beta' }, listed: ['staging'],
        expect: [['live', 'Live'], ['staging', 'Staging'], ['beta', 'Beta']], selected: 'beta', pill: 'Beta' },
      // What no launcher would send: never an option, never a value sent back.
      { name: 'names that are none', prefs: { channel: '../x' },
        listed: ['live', 'Staging', '<b>x</b>', 7, null, 'a'.repeat(33), 'staging', 'staging'],
        expect: [['live', 'Live'], ['staging', 'Staging']], selected: 'live', pill: null },
      { name: 'no preference at all', prefs: { channel: undefined }, listed: 'staging',
        expect: [['live', 'Live']], selected: 'live', pill: null },
    ];
    for (const c of cases) {
      await ui.send(stateEvent({}, c.prefs), { type: 'channels', channels: c.listed });
      assert.deepEqual(await options(ui), c.expect, c.name);
      assert.equal(await ui.value('sChannel'), c.selected, c.name);
      assert.equal(await applied(ui), c.selected, c.name);
      assert.equal(await ui.hidden('channelPill'), c.pill === null, c.name);
      if (c.pill) assert.equal(await ui.text('channelName'), c.pill, c.name);
    }
  });

  pageTest('a chosen channel is sent on Apply, kept through a later list and shown once applied', async (ui) => {
    await ui.send(stateEvent({}, { channel: 'live' }), { type: 'channels', channels: ['staging'] });
    await ui.tab('settings');
    assert.equal(await ui.page.locator('label:has(> #sChannel) > span').textContent(), 'Release Channel');
    await ui.page.selectOption('#sChannel', 'staging');
    // A run ends meanwhile and the list comes again: the choice not applied yet stays.
    await ui.send({ type: 'channels', channels: ['staging', 'beta'] });
    assert.equal(await ui.value('sChannel'), 'staging');
    assert.equal(await ui.hidden('channelPill'), true, 'not followed before it is applied');
    assert.equal(await applied(ui), 'staging');
    assert.equal(await ui.hidden('channelPill'), false);
    assert.equal(await ui.text('channelName'), 'Staging');
    // The realm stops listing it: the launcher still follows it, and the list still shows it.
    await ui.send({ type: 'channels', channels: [] });
    assert.deepEqual(await options(ui), [['live', 'Live'], ['staging', 'Staging']]);
    await ui.page.selectOption('#sChannel', 'live');
    assert.equal(await applied(ui), 'live');
    assert.equal(await ui.hidden('channelPill'), true);
  });

  pageTest('a tester on a channel, captured', async (ui) => {
    await ui.send(stateEvent({}, { channel: 'staging', installed_version: '1.1.0-rc5' }),
      { type: 'serverStatus', ok: true, server: 'OSMARIND', online_players: 1284, events: {} },
      { type: 'channels', channels: ['staging', 'pts-2'] },
      telemetry({ phase: 'ready', files_total: 606, game_version: '1.1.0-rc5' }));
    await ui.tab('settings');
    const overflow = await ui.page.evaluate(() =>
      [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
    assert.deepEqual(overflow, [1040, 640], 'the page fits the window');
    const inside = await ui.page.evaluate(() => {
      const row = document.getElementById('statusRow').getBoundingClientRect();
      const pill = document.getElementById('channelPill').getBoundingClientRect();
      return pill.right <= row.right && pill.width > 0;
    });
    assert.ok(inside, 'the channel pill fits the status row');
    const shown = await ui.page.evaluate(() => {
      const list = document.getElementById('sChannel').getBoundingClientRect();
      const card = document.getElementById('sChannel').closest('.card').getBoundingClientRect();
      return list.top >= card.top && list.bottom <= card.bottom && list.width > 0;
    });
    assert.ok(shown, 'the list is shown without scrolling or opening anything');
    fs.mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, 'page_channel.png');
    await ui.page.screenshot({ path: file, animations: 'disabled' });
    assert.ok(fs.statSync(file).size > 10000);
  });
});

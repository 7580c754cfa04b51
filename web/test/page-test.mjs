// Drives the converter's page in Debian's chromium, headless, and checks it
// against the native converter:
//
//   node page-test.mjs SITE BMCONV SAMPLE.BMP [SCREENSHOT.png]
//
// A PNG (with alpha) and a BMP packed under every depth switch with each
// option give the bytes BMCONV writes for the same command; MBM files, plain
// and of pictures with masks, unpack to the PNG files BMCONV /u writes; a
// broken picture and a broken MBM file show BMCONV's message. Throughout:
// no console error and no request to any host but the page's own server.
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launch } from './chromium.mjs';
import { photoPng } from './pictures.mjs';
import { serve } from './serve.mjs';

const [site, bmconvArg, sampleBmp, screenshot] = process.argv.slice(2);
if (!site || !bmconvArg || !sampleBmp) {
    console.error('usage: node page-test.mjs SITE BMCONV SAMPLE.BMP [SCREENSHOT.png]');
    process.exit(2);
}
const bmconv = resolve(bmconvArg);
const work = mkdtempSync(join(tmpdir(), 'bmconv-page-'));
const downloads = join(work, 'downloads');
mkdirSync(downloads);
const failures = [];
const fail = (what) => { failures.push(what); console.error('FAIL ' + what); };

// The native converter in the work folder: its status and its messages.
function native(args) {
    const run = spawnSync(bmconv, ['--quiet', ...args], { cwd: work, encoding: 'utf8' });
    return { status: run.status, stderr: run.stderr.trim() };
}

writeFileSync(join(work, 'photo.png'), photoPng(48, 32, true));
copyFileSync(sampleBmp, join(work, 'sunset.bmp'));
// The sample in the other formats BMCONV packs, written by Debian's Pillow
// when it is there (CI installs it).
const otherFormats = ['sunset.jpg', 'sunset.gif', 'sunset.webp', 'sunset.tif'];
const pillow = spawnSync('/usr/bin/python3', ['-c', `
import sys
from PIL import Image
picture = Image.open(sys.argv[1])
for name in sys.argv[2:]:
    picture.save(name, **({'compression': 'tiff_lzw'} if name.endswith('.tif') else {}))
`, join(work, 'sunset.bmp'), ...otherFormats.map((f) => join(work, f))], { encoding: 'utf8' });
if (pillow.status !== 0) {
    console.log('page-test: no Pillow, so JPEG, GIF, WebP and TIFF sources are not tried: ' + pillow.stderr.trim());
    otherFormats.length = 0;
}
writeFileSync(join(work, 'broken.png'), readFileSync(join(work, 'photo.png')).subarray(0, 60));

const server = await serve(site);
const browser = await launch(join(work, 'profile'));
try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 1000 });
    page.on('console', (message) => { if (message.type() === 'error') fail('console: ' + message.text()); });
    page.on('pageerror', (error) => fail('page error: ' + error.message));
    page.on('request', (request) => {
        const url = request.url();
        if (!url.startsWith(server.origin + '/') && !url.startsWith('blob:') && !url.startsWith('data:'))
            fail('request to another host: ' + url);
    });

    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
    let completed = 0;
    cdp.on('Browser.downloadProgress', (event) => { if (event.state === 'completed') completed++; });

    // Clicks something that downloads a file, and returns its bytes.
    async function downloaded(click, name) {
        for (const f of readdirSync(downloads)) rmSync(join(downloads, f), { force: true });
        const before = completed;
        await click();
        const file = join(downloads, name);
        for (let waited = 0; waited < 10000; waited += 10) {
            if (completed > before && existsSync(file)) return readFileSync(file);
            await new Promise((r) => setTimeout(r, 25));
        }
        const message = await page.$eval('#message', (e) => e.textContent);
        throw new Error(`${name} was not downloaded (the page says: ${message}) (in the folder: ${existsSync(downloads) ? readdirSync(downloads) : 'nothing'})`);
    }
    // The bytes of a file the page holds for saving: what its link downloads.
    // (Chromium lets a tab download only so many files; the downloads
    // themselves are tried once for packing and once for unpacking.)
    // packedBlob and pngBlobs are the page script's own.
    const held = async (png) => Buffer.from(await page.evaluate(async (png) => {
        const blob = png === null ? packedBlob : pngBlobs[png];  // eslint-disable-line no-undef
        return Array.from(new Uint8Array(await blob.arrayBuffer()));
    }, png));
    // Waits for the page to finish what a change started.
    const settled = () => page.waitForFunction(() => document.body.dataset.state !== 'busy', { timeout: 30000 });

    await page.goto(server.origin + '/', { waitUntil: 'load' });
    await page.waitForFunction(() => document.body.dataset.state === 'ready', { timeout: 30000 });

    // Sets every option at once and packs again.
    async function choose(depth, option) {
        await page.evaluate((depth, option) => {
            document.querySelector('#depth').value = depth;
            document.querySelector('#mask').value = option.startsWith('--mask') ? option : '';
            document.querySelector('#dither').checked = option === '--dither';
            document.querySelector('#compress').checked = option === '--compress';
            document.querySelector('#depth').dispatchEvent(new Event('change'));
        }, depth, option);
        await settled();
    }
    async function upload(selector, name) {
        await (await page.$(selector)).uploadFile(join(work, name));
        await page.waitForFunction(() => document.body.dataset.state === 'busy', { timeout: 5000 }).catch(() => {});
        await settled();
    }

    const switches = ['', '/1', '/2', '/4', '/8', '/c4', '/c8', '/c12', '/c16', '/c24', '/c32'];
    const optionSets = ['', '--dither', '--compress', '--mask', '--mask=8'];
    let compared = 0;
    // Every switch with each option for a PNG and a BMP; two for the others.
    const cases = [['photo.png', switches, optionSets], ['sunset.bmp', switches, optionSets],
                   ...otherFormats.map((f) => [f, ['', '/c8'], ['', '--dither']])];
    for (const [source, sourceSwitches, sourceOptions] of cases) {
        await upload('#source', source);
        const target = source.replace(/\..*$/, '').toUpperCase() + '.MBM';
        for (const depth of sourceSwitches) {
            for (const option of sourceOptions) {
                const command = [...(option ? [option] : []), 'native.mbm', depth + source];
                await choose(depth, option);
                const run = native(command);
                if (run.status !== 0) { fail(`BMCONV ${command.join(' ')}: ${run.stderr}`); continue; }
                const shown = await page.$eval('#command', (e) => e.textContent);
                const expected = ['BMCONV', ...(option ? [option] : []), target, depth + source].join(' ');
                if (shown !== expected) fail(`the page shows "${shown}", not "${expected}"`);
                const bytes = compared === 0 ? await downloaded(() => page.click('#save'), target)
                                             : await held(null);
                if (!bytes.equals(readFileSync(join(work, 'native.mbm'))))
                    fail(`${source} ${depth || '(no switch)'} ${option}: the page's MBM file differs from BMCONV's`);
                compared++;
            }
        }
    }

    // Unpacking: a file of several depths, and one of pictures with masks.
    const unpackings = [
        { mbm: 'several.mbm', pack: ['several.mbm', '/c4photo.png', '/1sunset.bmp', '/c16photo.png', 'sunset.bmp'], unpack: [] },
        { mbm: 'masked.mbm', pack: ['--mask=8', 'masked.mbm', '/c8photo.png', 'sunset.bmp'], unpack: ['--mask'] },
    ];
    for (const { mbm, pack, unpack } of unpackings) {
        for (const f of readdirSync(work)) if (/^native-\d+\.png$/.test(f)) rmSync(join(work, f));
        const packed = native(pack);
        const unpacked = native([...unpack, '--each', '/u', mbm, 'native.png']);
        if (packed.status !== 0 || unpacked.status !== 0) { fail(`BMCONV: ${packed.stderr} ${unpacked.stderr}`); continue; }
        await upload('#mbm', mbm);
        const links = await page.$$eval('.bitmap a.png', (all) => all.map((a) => a.download));
        const expected = readdirSync(work).filter((f) => /^native-\d+\.png$/.test(f)).length;
        if (links.length !== expected) fail(`${mbm}: the page lists ${links.length} pictures, BMCONV wrote ${expected}`);
        for (let i = 0; i < links.length; i++) {
            const bytes = i === 0 ? await downloaded(() => page.click(`.bitmap[data-index="${i}"] a.png`), links[i])
                                  : await held(i);
            if (!bytes.equals(readFileSync(join(work, `native-${i + 1}.png`))))
                fail(`${mbm}: picture ${i}: the page's PNG file differs from BMCONV /u's`);
            compared++;
        }
    }

    // Broken files: the page shows BMCONV's own message.
    writeFileSync(join(work, 'broken.mbm'), readFileSync(join(work, 'several.mbm')).subarray(0, 40));
    for (const [selector, name, args] of [['#source', 'broken.png', ['out.mbm', 'broken.png']],
                                          ['#mbm', 'broken.mbm', ['/u', 'broken.mbm', 'out.png']]]) {
        const run = native(args);
        await upload(selector, name);
        const state = await page.$eval('body', (b) => b.dataset.state);
        const shown = await page.$eval('#message', (e) => e.textContent);
        if (run.status !== 1 || state !== 'error' || shown !== run.stderr)
            fail(`${name}: the page shows "${shown}" (state ${state}), BMCONV says "${run.stderr}"`);
    }

    if (screenshot) {
        await upload('#source', 'sunset.bmp');
        await choose('/c4', '--dither');
        await page.select('#zoom', '2');
        await page.screenshot({ path: screenshot, clip: { x: 0, y: 0, width: 1200, height: 900 } });
    }
    console.log(`page-test: ${compared} files compared with BMCONV's`);
} catch (error) {
    fail(String(error.stack || error));
} finally {
    await browser.close();
    server.close();
    rmSync(work, { recursive: true, force: true });
}
if (failures.length) {
    console.error(`page-test: ${failures.length} failure(s)`);
    process.exit(1);
}

// The page: reads the files chosen or dropped, asks the worker to pack or
// unpack them, and shows what came back. The converting is the worker's, so
// that the page stays responsive with a large picture.
'use strict';

// The depth switches, by what they mean: bits and colour kind (0 grey,
// 1 colour, 2 colour with alpha) of the bitmap, as BMCONV takes them.
const depths = {
    '': [0, 1], '/1': [1, 0], '/2': [2, 0], '/4': [4, 0], '/8': [8, 0],
    '/c4': [4, 1], '/c8': [8, 1], '/c12': [12, 1], '/c16': [16, 1], '/c24': [24, 1], '/c32': [32, 2],
};
const maskBits = { '': 0, '--mask': 1, '--mask=8': 8 };
const colourNames = ['greyscale', 'colour', 'colour with alpha'];

const $ = (selector) => document.querySelector(selector);
const worker = new Worker('worker.js');
let nextId = 1;
const waiting = new Map();
let source = null;    // {name, bytes} of the picture to pack
let packedBlob = null; // the MBM file to save, and its URL
let packedUrl = null;
let packedName = 'PICTURE.MBM';
let pngBlobs = []; // the PNG files of the bitmaps unpacked, and their URLs
let pngUrls = [];

function say(text, failed) {
    $('#message').textContent = text;
    document.body.dataset.state = failed ? 'error' : 'ready';
}

worker.onmessage = (event) => {
    const answer = event.data;
    if ('ready' in answer) {
        if (answer.ready) {
            $('#source-formats').textContent = answer.formats + ', or an MBM file of one bitmap';
            say('Ready.', false);
        }
        else say(answer.message, true);
        return;
    }
    const done = waiting.get(answer.id);
    waiting.delete(answer.id);
    if (done) done(answer);
};
worker.onerror = (event) => say('The converter stopped: ' + (event.message || 'unknown failure'), true);

function ask(request, transfer) {
    const id = nextId++;
    return new Promise((resolve) => {
        waiting.set(id, resolve);
        worker.postMessage({ id, ...request }, transfer || []);
    });
}

function draw(canvas, picture, zoom) {
    canvas.width = picture.width * zoom;
    canvas.height = picture.height * zoom;
    const context = canvas.getContext('2d');
    const image = new ImageData(new Uint8ClampedArray(picture.rgba.buffer, picture.rgba.byteOffset,
                                                      picture.rgba.byteLength), picture.width, picture.height);
    if (zoom === 1) {
        context.putImageData(image, 0, 0);
        return;
    }
    const one = document.createElement('canvas');
    one.width = picture.width;
    one.height = picture.height;
    one.getContext('2d').putImageData(image, 0, 0);
    context.imageSmoothingEnabled = false;
    context.drawImage(one, 0, 0, canvas.width, canvas.height);
}

function upperBase(name) {
    const base = name.replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '');
    return (base || 'PICTURE').toUpperCase();
}

function bytesText(count) {
    return count.toLocaleString('en') + ' bytes';
}

function options() {
    const depth = $('#depth').value;
    const mask = $('#mask').value;
    const words = ['BMCONV'];
    if (mask) words.push(mask);
    if ($('#dither').checked) words.push('--dither');
    if ($('#compress').checked) words.push('--compress');
    words.push(packedName, depth + (source ? source.name : 'PICTURE'));
    $('#switch-shown').textContent = depth || 'none';
    $('#command').textContent = words.join(' ');
    return { bits: depths[depth][0], colour: depths[depth][1], maskBits: maskBits[mask],
             dither: $('#dither').checked, compress: $('#compress').checked };
}

let last = null; // the last packing shown, for the zoom
function showPacked() {
    if (!last) return;
    const zoom = Number($('#zoom').value);
    draw($('#original'), last.original, 1);
    draw($('#original-zoom'), last.original, zoom);
    draw($('#packed'), last.packed, 1);
    draw($('#packed-zoom'), last.packed, zoom);
}

let packing = 0; // the newest request: answers to older ones are dropped
async function pack() {
    const chosen = options();
    if (!source) return;
    const mine = ++packing;
    document.body.dataset.state = 'busy';
    $('#message').textContent = 'Packing ' + source.name + '...';
    const answer = await ask({ op: 'pack', bytes: source.bytes.slice(0), ...chosen });
    if (mine !== packing) return;
    if (packedUrl) URL.revokeObjectURL(packedUrl);
    packedUrl = null;
    packedBlob = null;
    $('#save').disabled = true;
    if (!answer.ok) {
        last = null;
        $('#packed-size').textContent = '';
        say('BMCONV: ' + source.name + ': ' + answer.message, true);
        return;
    }
    last = answer;
    packedBlob = new Blob([answer.mbm], { type: 'application/octet-stream' });
    packedUrl = URL.createObjectURL(packedBlob);
    $('#save').disabled = false;
    const o = answer.original, p = answer.list.bitmaps[0];
    $('#original-size').textContent = `(${answer.format}, ${o.width} × ${o.height}, ${bytesText(source.bytes.byteLength)})`;
    $('#packed-size').textContent = `(${p.bits}-bit ${colourNames[p.colour]}${p.compression ? ', compressed' : ''}, ` +
        `${answer.list.bitmaps.length} bitmap${answer.list.bitmaps.length === 1 ? '' : 's'}, ${bytesText(answer.mbm.byteLength)})`;
    showPacked();
    say(`Packed ${source.name} into ${packedName}: ${bytesText(answer.mbm.byteLength)}.`, false);
}

function download(url, name) {
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
}

async function unpack(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    document.body.dataset.state = 'busy';
    $('#message').textContent = 'Unpacking ' + file.name + '...';
    const answer = await ask({ op: 'unpack', bytes: bytes.buffer }, [bytes.buffer]);
    for (const url of pngUrls) URL.revokeObjectURL(url);
    pngUrls = [];
    pngBlobs = [];
    const list = $('#bitmaps');
    list.replaceChildren();
    $('#save-all').disabled = true;
    $('#mbm-summary').textContent = '';
    if (!answer.ok) {
        say('BMCONV: ' + file.name + ': ' + answer.message, true);
        return;
    }
    const base = upperBase(file.name);
    const bitmaps = answer.list.bitmaps;
    const pairs = answer.list.pairs;
    answer.pictures.forEach((picture, i) => {
        const info = bitmaps[pairs ? 2 * i : i];
        const item = document.createElement('li');
        item.className = 'bitmap';
        item.dataset.index = String(i);
        const number = pairs ? `Picture ${i} (bitmaps ${2 * i} and ${2 * i + 1}, with its mask)` : `Bitmap ${i}`;
        const mask = pairs ? `, ${bitmaps[2 * i + 1].bits}-bit mask applied` : '';
        const text = document.createElement('p');
        text.textContent = `${number}: ${info.width} × ${info.height} pixels, ${info.bits}-bit ` +
            `${colourNames[info.colour]}, ${info.compression ? 'compressed' : 'not compressed'}${mask}, ` +
            `${bytesText(info.bytes)} in the file`;
        const canvas = document.createElement('canvas');
        canvas.setAttribute('role', 'img');
        canvas.setAttribute('aria-label', number);
        draw(canvas, picture.shown, 1);
        const blob = new Blob([picture.png], { type: 'image/png' });
        const url = URL.createObjectURL(blob);
        pngBlobs.push(blob);
        pngUrls.push(url);
        const link = document.createElement('a');
        link.className = 'png';
        link.href = url;
        link.download = `${base}-${i + 1}.PNG`;
        link.textContent = `Save ${link.download}`;
        item.append(text, canvas, link);
        list.append(item);
    });
    $('#mbm-summary').textContent = `${file.name}: ${bitmaps.length} bitmap${bitmaps.length === 1 ? '' : 's'}` +
        (pairs ? `, ${answer.pictures.length} pictures with masks` : '');
    $('#save-all').disabled = answer.pictures.length === 0;
    say(`Unpacked ${file.name}.`, false);
}

async function choose(file) {
    source = { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) };
    packedName = upperBase(file.name) + '.MBM';
    await pack();
}

function dropInto(zone, take) {
    zone.addEventListener('dragover', (event) => {
        event.preventDefault();
        zone.classList.add('over');
    });
    zone.addEventListener('dragleave', () => zone.classList.remove('over'));
    zone.addEventListener('drop', (event) => {
        event.preventDefault();
        zone.classList.remove('over');
        const file = event.dataTransfer.files[0];
        if (file) take(file);
    });
}

$('#source').addEventListener('change', () => { if ($('#source').files[0]) choose($('#source').files[0]); });
$('#mbm').addEventListener('change', () => { if ($('#mbm').files[0]) unpack($('#mbm').files[0]); });
dropInto($('#drop-source'), choose);
dropInto($('#drop-mbm'), unpack);
for (const id of ['#depth', '#mask', '#dither', '#compress']) $(id).addEventListener('change', pack);
$('#zoom').addEventListener('change', showPacked);
$('#save').addEventListener('click', () => { if (packedUrl) download(packedUrl, packedName); });
$('#save-all').addEventListener('click', () => {
    for (const link of document.querySelectorAll('.bitmap a.png')) download(link.href, link.download);
});
options();

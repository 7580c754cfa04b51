
// The converter's side of the page: emscripten's loader above, then these
// messages. Each request is {id, op, ...}; each answer {id, ok, ...} or
// {id, ok: false, message} with the converter's reason.
'use strict';
const converter = createBmconv();

// Copies bytes into the module's memory for one call, and frees them after.
function withBytes(m, bytes, call) {
    const at = m._web_alloc(bytes.length);
    m.HEAPU8.set(bytes, at);
    try {
        return call(at, bytes.length);
    } finally {
        m._web_free(at);
    }
}

function messageOf(m) {
    const at = m._web_message();
    let end = at;
    while (m.HEAPU8[end] !== 0) end++;
    return new TextDecoder().decode(m.HEAPU8.subarray(at, end));
}

// The bytes the last call left, copied out of the module's memory.
function resultOf(m) {
    const at = m._web_result();
    return m.HEAPU8.slice(at, at + m._web_result_size());
}

class Failure extends Error {}

function check(m, status) {
    if (status !== 0) throw new Failure(messageOf(m));
}

function picture(m) {
    return { width: m._web_result_width(), height: m._web_result_height(), rgba: resultOf(m) };
}

function listOf(m, mbm) {
    check(m, withBytes(m, mbm, (at, size) => m._web_mbm_list(at, size)));
    return JSON.parse(new TextDecoder().decode(resultOf(m)));
}

function pack(m, request) {
    const source = new Uint8Array(request.bytes);
    check(m, withBytes(m, source, (at, size) => m._web_source_rgba(at, size)));
    const format = messageOf(m);
    const original = picture(m);
    check(m, withBytes(m, source, (at, size) =>
        m._web_pack(at, size, request.bits, request.colour, request.compress ? 1 : 0,
                    request.maskBits, request.dither ? 1 : 0)));
    const mbm = resultOf(m);
    const list = listOf(m, mbm);
    const pairs = request.maskBits !== 0 ? 1 : 0;
    check(m, withBytes(m, mbm, (at, size) => m._web_mbm_rgba(at, size, 0, pairs)));
    const packed = picture(m);
    return { format, original, packed, mbm, list };
}

function unpack(m, request) {
    const mbm = new Uint8Array(request.bytes);
    const list = listOf(m, mbm);
    const pairs = list.pairs ? 1 : 0;
    const count = pairs ? list.bitmaps.length / 2 : list.bitmaps.length;
    const pictures = [];
    for (let i = 0; i < count; i++) {
        check(m, withBytes(m, mbm, (at, size) => m._web_mbm_rgba(at, size, i, pairs)));
        const shown = picture(m);
        check(m, withBytes(m, mbm, (at, size) => m._web_mbm_png(at, size, i, pairs)));
        pictures.push({ shown, png: resultOf(m) });
    }
    return { list, pictures };
}

const operations = { pack, unpack };

onmessage = async (event) => {
    const request = event.data;
    let m;
    try {
        m = await converter;
    } catch (e) {
        postMessage({ id: request.id, ok: false, message: 'the converter did not load: ' + e });
        return;
    }
    try {
        const answer = operations[request.op](m, request);
        const transfer = [];
        for (const value of Object.values(answer))
            if (value instanceof Uint8Array) transfer.push(value.buffer);
        postMessage({ id: request.id, ok: true, ...answer }, transfer);
    } catch (e) {
        postMessage({ id: request.id, ok: false, known: e instanceof Failure, message: String(e.message || e) });
    }
};

converter.then((m) => {
    m._web_format_names();
    postMessage({ ready: true, formats: messageOf(m) });
},
               (e) => postMessage({ ready: false, message: 'the converter did not load: ' + e }));

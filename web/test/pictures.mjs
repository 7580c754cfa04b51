// Pictures made for the page's checks: a photo-like PNG (smooth gradients,
// fine noise, a soft disc) of any size, with an alpha ramp when asked.
import { deflateSync } from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});
function crc32(bytes) {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), body.length + 4);
    return out;
}

export function photoPng(width, height, alpha) {
    const channels = alpha ? 4 : 3;
    const rows = Buffer.alloc((width * channels + 1) * height);
    let seed = 12345;
    const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 16) % 21 - 10;
    for (let y = 0, at = 0; y < height; y++) {
        rows[at++] = 0;
        for (let x = 0; x < width; x++) {
            const u = x / width, v = y / height;
            const d = Math.hypot(u - 0.65, v - 0.4);
            const sun = d < 0.2 ? (0.2 - d) * 900 : 0;
            const pixel = [40 + 200 * v + sun, 60 + 150 * u * (1 - v) + sun * 0.8, 180 - 140 * v + 40 * Math.sin(u * 9)];
            for (const c of pixel) rows[at++] = Math.max(0, Math.min(255, Math.round(c + noise())));
            if (alpha) rows[at++] = Math.round(255 * Math.min(1, 2 * u));
        }
    }
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header[8] = 8;
    header[9] = alpha ? 6 : 2;
    return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
                          chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

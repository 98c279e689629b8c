// Independent codec side of ZQParserCodec_test.
//   node amf_check.js decode FILE   each line "name amf0|amf3 hex" -> "name canonical"
//   node amf_check.js encode        prints "name amf0|amf3 hex" for a fixed table
const { AMF0 } = require('amf0-ts');
const { AMF3 } = require('amf3-ts');
const fs = require('fs');

function canon(v) {
    if (v === null) return 'null';
    if (v === undefined) return 'undefined';
    if (v instanceof Date) return 'date:' + v.getTime();
    if (typeof v === 'string') return v.length > 100 ? 'len:' + Buffer.byteLength(v) : JSON.stringify(v);
    if (typeof v !== 'object') return String(v);
    if (v instanceof Uint8Array || Buffer.isBuffer(v)) return 'bytes:' + Buffer.from(v).toString('hex');
    if (v.constructor && v.constructor.name === 'ByteArray') return 'bytes:' + Buffer.from(v.buffer || v).toString('hex');
    const open = Array.isArray(v) ? '[' : '{';
    const close = Array.isArray(v) ? ']' : '}';
    return open + Object.keys(v).map((k) => k + ':' + canon(v[k])).join(',') + close;
}

if (process.argv[2] === 'decode') {
    for (const line of fs.readFileSync(process.argv[3], 'utf8').split('\n')) {
        if (!line) continue;
        const [name, kind, hex] = line.split(' ');
        const bytes = Array.from(Buffer.from(hex, 'hex'));
        let out;
        try {
            out = canon(kind === 'amf0' ? AMF0.parse(bytes) : AMF3.parse(bytes));
        } catch (e) {
            out = 'error:' + e.message;
        }
        console.log(name + ' ' + out);
    }
} else {
    const shared = { id: 7 };
    const table = [
        ['record0', 'amf0', { level: 'status', code: 'ok', n: 12, half: 2.5, t: true, nul: null, d: new Date(1000) }],
        ['array0', 'amf0', [1, 'x']],
        ['refs0', 'amf0', { a: shared, b: shared }],
        ['text0', 'amf0', 'gr\u00fc\u00df'],
        ['record3', 'amf3', { a: 1, s: 'hello', s2: 'hello', neg: -1, big: 268435456.5, d: new Date(5), arr: [1, 2] }],
        ['refs3', 'amf3', { a: shared, b: shared }],
    ];
    for (const [name, kind, value] of table) {
        const bytes = kind === 'amf0' ? AMF0.stringify(value) : AMF3.stringify(value);
        console.log(name + ' ' + kind + ' ' + Buffer.from(bytes).toString('hex'));
    }
}

// The independent side of the AMF interop test: decodes what the gateway
// wrote and compares it with the expected canonical form the test gives,
// and writes the same values with its own codecs for the gateway to read.
//   node interop.js <cases in> <results out>
// Input lines: "<0|3> <name> <hex> <canonical>". Output lines:
// "check <0|3> <name> ok|got <canonical>|error <text>" and
// "bytes <0|3> <name> <hex>".
'use strict';
const fs = require('fs');
const { AMF0 } = require('amf0-ts');
const { AMF3 } = require('amf3-ts');

class P {
    constructor(x) { this.x = x; }
}
AMF0.registerClassAlias('P', P);
AMF3.registerClassAlias('P', P);

// The canonical text both sides make of a value: n<ieee bits>, s<length>:
// <fnv-1a>, T, F, N, U, d<n...>, and [class]{name=value,...} for containers.
function canon(v) {
    if (v === null) return 'N';
    if (v === undefined) return 'U';
    if (v === true) return 'T';
    if (v === false) return 'F';
    if (typeof v === 'number') {
        const b = Buffer.alloc(8);
        b.writeDoubleBE(v);
        return 'n' + b.toString('hex');
    }
    if (typeof v === 'string') {
        const bytes = Buffer.from(v, 'utf8');
        let h = 0x811c9dc5;
        for (const c of bytes) h = Math.imul(h ^ c, 0x01000193) >>> 0;
        return 's' + bytes.length + ':' + h.toString(16);
    }
    if (v instanceof Date) return 'd' + canon(v.getTime());
    const cls = v.constructor && v.constructor !== Object && v.constructor !== Array ? v.constructor.name : '';
    return cls + '{' + Object.keys(v).map((k) => k + '=' + canon(v[k])).join(',') + '}';
}

const o = { q: 1 };
const a65535 = 'a'.repeat(65535);
const b65536 = 'b'.repeat(65536);
// The values by case name, as the gateway's table builds them.
const values = {
    0: {
        num_1_5: 1.5,
        num_max: Number.MAX_VALUE,
        bool_true: true,
        bool_false: false,
        str_empty: '',
        str_hello: 'hello',
        str_65535: a65535,
        str_65536: b65536,
        null: null,
        undefined: undefined,
        object: { a: 1, s: 'x' },
        ecma: Object.assign([], { k: 'v', n: 2 }),
        date: new Date(1000),
        typed: new P(5),
        reference: { r1: o, r2: o },
    },
    3: {
        u29_ints: { a: 0, b: 127, c: 128, d: 16383, e: 16384, f: 2097151, g: 2097152, h: 268435455, i: -268435456, j: -1 },
        beyond_u29: { a: 268435456, b: -268435457, c: 1.5 },
        scalars: { t: true, f: false, n: null, u: undefined },
        strings: { e: '', h: 'hello', h2: 'hello' },
        long_strings: { a: a65535, b: b65536 },
        date: { d: new Date(1000) },
        dense_array: { arr: [1, 2, 3] },
        traits: { f: new P(5), s: new P(6) },
        reference: { r1: o, r2: o },
    },
};

const out = [];
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
    if (!line) continue;
    const [codec, name, hex, expected] = line.split(' ');
    let result;
    try {
        // A plain array: given a Uint8Array the codecs answer [end, value].
        const bytes = Array.from(Buffer.from(hex, 'hex'));
        const got = canon(codec === '0' ? AMF0.parse(bytes) : AMF3.parse(bytes));
        result = got === expected ? 'ok' : 'got ' + got;
    } catch (e) {
        result = 'error ' + String(e.message).replace(/\s+/g, '_');
    }
    out.push(`check ${codec} ${name} ${result}`);
}
for (const codec of ['0', '3']) {
    for (const [name, v] of Object.entries(values[codec])) {
        const bytes = codec === '0' ? AMF0.stringify(v) : AMF3.stringify(v);
        out.push(`bytes ${codec} ${name} ${Buffer.from(bytes).toString('hex')}`);
    }
}
fs.writeFileSync(process.argv[3], out.join('\n') + '\n');

#!/usr/bin/env node
'use strict';
// Drives a KX service through the Node client and judges its replies by the
// wire document; run by interop_test.sh, which starts the servers.
//   node kx_interop_check.js statuses URL SERVICE_ID UPDATE_DIR WORK_DIR [--late] [--wildcard]
//       every kind, every Status, what a reader tolerates, what is refused;
//       --late: the first request goes out before any service runs (the
//       caller starts one when "waiting for a service" is printed);
//       --wildcard: the service subscribes to kx.req.*, so a request on a
//       subject of no kind reaches it (else the server answers "no responders").
//   node kx_interop_check.js group URL ID_A ID_B
//       two services of one queue group both answer, each lists the other,
//       and a service that stops drains: what it took is answered once.
// Prints one line per failed promise and exits 1 when there is any.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const wire = require('./kxwire');
const { TKxClient } = require('./kxclient');
const { TKxService, TPresence, TUNING } = require('./kxservice');

const failures = [];
function expect(ok, what) {
    if (!ok) failures.push(what);
    return ok;
}
function expectEq(actual, wanted, what) {
    return expect(actual === wanted, `${what}: got ${JSON.stringify(actual)}, wanted ${JSON.stringify(wanted)}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const names = (text) =>
    text
        .split('\x1d')
        .filter((e) => e.includes('='))
        .map((e) => e.slice(0, e.indexOf('=')));
const GS = wire.GS;

const COMMON_ORDER = ['Protocol', 'MsgType', 'SenderID', 'FromServiceID', 'FromClientID', 'ToClientIDs', 'ToServiceID', 'TimeStamps', 'Body'];

// What every reply to a request of ours must hold (6.1).
function checkCommon(reply, c) {
    const { text, payload } = reply;
    const what = `${c.label}`;
    expect(text.startsWith('Protocol=1' + GS), `${what}: Protocol=1 is not the first entry: ${JSON.stringify(text.slice(0, 40))}`);
    expectEq(payload.get('MsgType'), c.type, `${what}: MsgType`);
    expectEq(payload.get('SenderID'), c.sender, `${what}: SenderID`);
    expectEq(payload.get('ToClientIDs'), c.sender, `${what}: ToClientIDs`);
    expectEq(payload.get('ToServiceID'), wire.kindByType(c.type).service, `${what}: ToServiceID`);
    expectEq(payload.get('FromClientID'), c.fromClient, `${what}: FromClientID`);
    if (c.serviceId) expectEq(payload.get('FromServiceID'), c.serviceId, `${what}: FromServiceID`);
    const stamps = (payload.get('TimeStamps') || '').split(';');
    // The client's send (when it wrote one), the service's receipt and send, our receipt.
    expectEq(stamps.length, c.stampsSent + 3, `${what}: number of stamps in ${payload.get('TimeStamps')}`);
    expect(stamps.every((s) => wire.STAMP_RE.test(s)), `${what}: a stamp not in the stamp format: ${payload.get('TimeStamps')}`);
    expect(!/[\r\n]/.test(text), `${what}: CR or LF in a reply`);
}

function checkOrder(text, wanted, what) {
    const got = names(text);
    expectEq(got.join(','), wanted.join(','), `${what}: entry order`);
}

// The update folder and the requester's files, one per case of 6.3.
function arrangeFiles(updateDir, workDir) {
    const mine = path.join(workDir, 'client');
    fs.mkdirSync(mine, { recursive: true });
    const put = (dir, name, content) => fs.writeFileSync(path.join(dir, name), content);
    put(updateDir, 'same.bin', 'one and the same');
    put(mine, 'same.bin', 'one and the same');
    put(mine, 'only-here.bin', 'the service has none of this name');
    put(updateDir, 'tool', 'hello');
    put(mine, 'tool', 'test');
    put(updateDir, '50%tool', 'newer, with a percent sign');
    put(mine, '50%tool', 'older');
    fs.mkdirSync(path.join(updateDir, 'folder-there'), { recursive: true });
    put(mine, 'folder-there', 'the service has a folder of this name');
    fs.mkdirSync(path.join(mine, 'a-folder'), { recursive: true });
    return mine;
}

async function statuses(url, serviceId, updateDir, workDir, late, wildcard) {
    const client = await TKxClient.connect({ servers: [url] });
    const me = client.clientId;
    const base = { fromClient: me, serviceId, stampsSent: 1 };

    if (late) {
        // Before any service: the server says "no responders", the request
        // waits and goes out again, and the service that comes answers it.
        const first = client.request('msgLogin', 'late-1');
        await sleep(300);
        process.stdout.write('waiting for a service\n');
        try {
            const r = await first;
            expect(r.sends >= 2, `late login: answered after ${r.sends} send(s), wanted a send again`);
            expect(r.noResponders, 'late login: the server\'s "no responders" status was not seen');
            checkCommon(r, { ...base, label: 'late login', type: 'msgLogin', sender: 'late-1' });
        } catch (e) {
            expect(false, `late login: ${e.message}`);
        }
    }

    // Our presence reaches the service before we ask for the client list.
    const mineDir = arrangeFiles(updateDir, workDir);
    let clients;
    for (let i = 0; i < 40; ++i) {
        clients = await client.request('msgClientList', 'list-1');
        if ((clients.payload.get('Body') || '').split(/[=,]/).includes(me)) break;
        await sleep(100);
    }

    // Kinds without files.
    {
        const login = await client.request('msgLogin', '{3F2504E0-4F89-41D3-9A0C-0305E82C3301}');
        const c = { ...base, label: 'login', type: 'msgLogin', sender: '{3F2504E0-4F89-41D3-9A0C-0305E82C3301}' };
        checkCommon(login, c);
        const svc = login.payload.get('FromServiceID');
        expectEq(login.payload.get('Body'), `Database=${svc};Username=${c.sender}`, 'login: Body');
        expectEq(login.payload.get('Status'), 'accepted', 'login: Status');
        checkOrder(login.text, [...COMMON_ORDER, 'Status'], 'login');

        checkCommon(clients, { ...base, label: 'client list', type: 'msgClientList', sender: 'list-1' });
        const body = clients.payload.get('Body') || '';
        expect(body.startsWith('Clients='), `client list: Body ${body}`);
        const ids = body.slice('Clients='.length).split(',').filter((s) => s);
        expect(ids.includes(me), `client list: our client ${me} is not in ${body}`);
        expectEq(ids.join(','), [...ids].sort().join(','), 'client list: sorted');
        expectEq(clients.payload.get('Count'), String(ids.length), 'client list: Count');
        expectEq(clients.payload.get('Status'), 'Complete', 'client list: Status');

        const services = await client.request('msgServiceList', 'list-2');
        checkCommon(services, { ...base, label: 'service list', type: 'msgServiceList', sender: 'list-2' });
        const sbody = services.payload.get('Body') || '';
        const sids = sbody.slice('Services='.length).split(',').filter((s) => s);
        expect(sbody.startsWith('Services='), `service list: Body ${sbody}`);
        expect(sids.includes(services.payload.get('FromServiceID')), `service list: the answering service is not in ${sbody}`);
        expectEq(services.payload.get('Count'), String(sids.length), 'service list: Count');
        expectEq(services.payload.get('Status'), 'Complete', 'service list: Status');
    }

    // Updates: one row per Status and cause. facts: what the reply must
    // echo; source: the UpdateSource; fresh: the service's newer file.
    const file = (name) => path.join(mineDir, name);
    const tool = fs.readFileSync(file('tool'));
    const updates = [
        { label: 'same file', path: file('same.bin'), status: 'UpToDate', source: 'same.bin' },
        { label: 'no file of that name in the folder', path: file('only-here.bin'), status: 'UpToDate', source: 'only-here.bin' },
        { label: 'another hash', path: file('tool'), status: 'UpdateAvailable', source: 'tool', fresh: path.join(updateDir, 'tool') },
        { label: 'a percent sign in the path', path: file('50%tool'), status: 'UpdateAvailable', source: '50%tool', fresh: path.join(updateDir, '50%tool') },
        { label: 'own file missing', path: path.join(mineDir, 'no', `such${GS}file%`), status: 'NotFound' },
        { label: 'a file on the way (ENOTDIR)', path: path.join(file('tool'), 'x'), status: 'NotFound' },
        { label: 'own file a folder', path: file('a-folder'), status: 'Unreadable' },
        { label: "the folder's file a folder", path: file('folder-there'), status: 'Unreadable', source: 'folder-there' },
    ];
    await Promise.all(
        updates.map(async (u, i) => {
            const sender = `update-${i}`;
            const r = await client.requestUpdate(sender, u.path);
            const what = `update, ${u.label}`;
            checkCommon(r, { ...base, label: what, type: 'msgUpdate', sender });
            const escaped = wire.escapePath(u.path);
            expectEq(r.payload.get('Status'), u.status, `${what}: Status`);
            expectEq(r.payload.get('File'), escaped, `${what}: File`);
            expectEq(r.payload.get('Body'), `Status=${u.status};File=${escaped}`, `${what}: Body`);
            const read = u.status !== 'NotFound' && u.label !== 'own file a folder';
            if (read) {
                const bytes = fs.readFileSync(u.path);
                expectEq(r.payload.get('SHA256'), sha(bytes), `${what}: SHA256`);
                expectEq(r.payload.get('Size'), String(bytes.length), `${what}: Size`);
                const st = fs.statSync(u.path, { bigint: true });
                expectEq(r.payload.get('Modified'), wire.stampOfMicros(st.mtimeNs / 1000n), `${what}: Modified`);
                expectEq(r.payload.get('UpdateSource'), wire.escapePath(u.source), `${what}: UpdateSource`);
            } else {
                expect(!r.payload.has('SHA256') && !r.payload.has('UpdateSource'), `${what}: facts or a source for a file not read`);
            }
            if (u.fresh) {
                const bytes = fs.readFileSync(u.fresh);
                const st = fs.statSync(u.fresh, { bigint: true });
                expectEq(r.payload.get('NewSize'), String(bytes.length), `${what}: NewSize`);
                expectEq(r.payload.get('NewSHA256'), sha(bytes), `${what}: NewSHA256`);
                expectEq(r.payload.get('NewModified'), wire.stampOfMicros(st.mtimeNs / 1000n), `${what}: NewModified`);
                checkOrder(
                    r.text,
                    [...COMMON_ORDER, 'File', 'Status', 'Size', 'Modified', 'SHA256', 'UpdateSource', 'NewSize', 'NewModified', 'NewSHA256'],
                    what
                );
            } else {
                expect(!r.payload.has('NewSHA256'), `${what}: NewSHA256 without an update`);
            }
            if (u.status === 'NotFound' || u.status === 'Unreadable') expect(!!r.payload.get('Error'), `${what}: no Error`);
        })
    );

    // Requests written by hand: what a service must tolerate, and facts it
    // must judge. Each row: the payload's entries after the common ones (or
    // the whole payload), the Status wanted.
    const head = (type, sender, extra = '') =>
        `Protocol=1${GS}MsgType=${type}${GS}SenderID=${sender}${GS}FromClientID=${me}${GS}TimeStamps=${wire.stampNow()}${extra}`;
    const toolFacts = `${GS}File=${wire.escapePath(file('tool'))}${GS}Size=${tool.length}`;
    const hello = sha(fs.readFileSync(path.join(updateDir, 'tool')));
    const handWritten = [
        { label: 'upper-case SHA256 of the same file', text: head('msgUpdate', 'h1', `${toolFacts}${GS}SHA256=${hello.toUpperCase()}`), status: 'UpToDate', sha256: hello },
        { label: 'SHA256 of 63 digits', text: head('msgUpdate', 'h2', `${toolFacts}${GS}SHA256=${hello.slice(1)}`), status: 'Unreadable' },
        { label: 'SHA256 not hex', text: head('msgUpdate', 'h3', `${toolFacts}${GS}SHA256=${'z'.repeat(64)}`), status: 'Unreadable' },
        { label: 'Size not digits', text: head('msgUpdate', 'h4', `${GS}File=x${GS}Size=4x${GS}SHA256=${hello}`), status: 'Unreadable' },
        { label: 'neither SHA256 nor FileStatus', text: head('msgUpdate', 'h5', `${GS}File=x`), status: 'NotFound' },
        { label: 'escape codes in lower-case hex', text: head('msgUpdate', 'h8', `${GS}File=/no/a%1db%0d%0a%25%zz${GS}FileStatus=NotFound${GS}Error=gone`), status: 'NotFound', file: '/no/a%1Db%0D%0A%25%25zz' },
        { label: 'FileStatus in lower case', text: head('msgUpdate', 'h6', `${GS}File=x${GS}FileStatus=notfound${GS}Error=gone`), status: 'NotFound' },
        {
            label: 'names in any case, CR LF, unknown entries, any order, no Protocol',
            text: `sEnderid=h7\r\nUnknown=1\r\nmsgtype=MSGLOGIN\r\n\r\nno equals sign\r\nTIMESTAMPS=${wire.stampNow()}\r\nFROMCLIENTID=${me}\r\nSenderID=second`,
            status: 'accepted',
            sender: 'h7',
        },
        { label: 'a value holding "="', text: head('msgLogin', 'a=b=c'), status: 'accepted', sender: 'a=b=c' },
        { label: 'Protocol 2', text: head('msgLogin', 'p2').replace('Protocol=1', 'Protocol=2'), status: 'UnsupportedProtocol', sender: 'p2' },
        { label: 'Protocol not a number', text: head('msgServiceList', 'p3').replace('Protocol=1', 'Protocol=x'), status: 'UnsupportedProtocol', sender: 'p3' },
        { label: 'Protocol empty', text: head('msgLogin', 'p4').replace('Protocol=1', 'Protocol='), status: 'accepted', sender: 'p4' },
        { label: 'Protocol 01', text: head('msgLogin', 'p5').replace('Protocol=1', 'Protocol=01'), status: 'accepted', sender: 'p5' },
        { label: 'Protocol with a blank', text: head('msgLogin', 'p6').replace('Protocol=1', 'Protocol= 1'), status: 'UnsupportedProtocol', sender: 'p6' },
        // The version is judged before the kind and the sender (4.1).
        {
            label: 'Protocol 2, an unknown kind',
            subject: 'kx.req.login',
            text: head('msgFrobnicate', 'p7').replace('Protocol=1', 'Protocol=2'),
            status: 'UnsupportedProtocol',
            sender: 'p7',
            type: 'msgNone',
            toService: '',
        },
        { label: 'Protocol 2, an empty SenderID', text: head('msgLogin', '').replace('Protocol=1', 'Protocol=2'), status: 'UnsupportedProtocol', sender: '' },
        // Facts judged by one rule (5.2).
        { label: 'FileStatus beside SHA256', text: head('msgUpdate', 'f1', `${toolFacts}${GS}FileStatus=NotFound${GS}SHA256=${hello}`), status: 'UpToDate', sha256: hello },
        { label: 'an unknown FileStatus', text: head('msgUpdate', 'f2', `${GS}File=x${GS}FileStatus=Weird`), status: 'Unreadable', absent: ['SHA256', 'UpdateSource'] },
        { label: 'an empty FileStatus', text: head('msgUpdate', 'f3', `${GS}File=x${GS}FileStatus=${GS}Error=why`), status: 'Unreadable' },
        { label: 'no Size', text: head('msgUpdate', 'f4', `${GS}File=x${GS}SHA256=${hello}`), status: 'Unreadable', absent: ['SHA256', 'Size', 'Modified'] },
        { label: 'no Modified', text: head('msgUpdate', 'f5', `${toolFacts}${GS}SHA256=${hello}`), status: 'UpToDate', modified: '' },
        { label: 'Size with leading zeros', text: head('msgUpdate', 'f9', `${GS}File=x${GS}Size=007${GS}SHA256=${hello}`), status: 'UpToDate', size: '7' },
        { label: 'no File', text: head('msgUpdate', 'f6', `${GS}Size=5${GS}SHA256=${hello}`), status: 'UpToDate', file: '', absent: ['UpdateSource'] },
        { label: 'a path ending in /', text: head('msgUpdate', 'f7', `${GS}File=/opt/tool/${GS}Size=5${GS}SHA256=${hello}`), status: 'UpToDate', absent: ['UpdateSource'] },
        { label: 'a path of ..', text: head('msgUpdate', 'f8', `${GS}File=/opt/..${GS}Size=5${GS}SHA256=${hello}`), status: 'UpToDate', absent: ['UpdateSource'] },
        // Stamps: an absent or empty TimeStamps gets the two service stamps
        // alone, then our receipt (3.4).
        { label: 'no TimeStamps', text: `Protocol=1${GS}MsgType=msgLogin${GS}SenderID=t1${GS}FromClientID=${me}`, status: 'accepted', stamps: 3 },
        { label: 'an empty TimeStamps', text: head('msgLogin', 't2').replace(/TimeStamps=[^\x1d]*/, 'TimeStamps='), status: 'accepted', stamps: 3 },
        // Too large: answered unread, the kind from the subject, SenderID
        // only when whole in the first 1024 bytes (6.4).
        {
            label: 'a request too large',
            text: head('msgUpdate', 'big-1', `${GS}File=/${'p'.repeat(20000)}${GS}Size=1${GS}SHA256=${hello}`),
            status: 'TooLarge',
            sender: 'big-1',
            absent: ['File', 'SHA256'],
            stamps: 4,
        },
        {
            label: 'a request too large, its SenderID beyond the first 1024 bytes',
            subject: 'kx.req.clientlist',
            text: `Protocol=1${GS}MsgType=msgClientList${GS}Padding=${'x'.repeat(1100)}${GS}SenderID=big-2${GS}Filler=${'y'.repeat(20000)}`,
            status: 'TooLarge',
            sender: '',
            type: 'msgClientList',
            absent: ['Count'],
        },
    ];
    await Promise.all(
        handWritten.map(async (h) => {
            const what = `hand-written, ${h.label}`;
            try {
                const kind = wire.kindByType(new wire.TPayload(h.text).get('MsgType'));
                const r = await client.requestText(h.subject || kind.subject, h.text);
                expectEq(r.payload.get('Status'), h.status, `${what}: Status`);
                expectEq(r.text.slice(0, 11), `Protocol=1${GS}`, `${what}: Protocol first`);
                if (h.sender !== undefined) expectEq(r.payload.get('SenderID'), h.sender, `${what}: SenderID`);
                if (h.type !== undefined) expectEq(r.payload.get('MsgType'), h.type, `${what}: MsgType`);
                if (h.toService !== undefined) expectEq(r.payload.get('ToServiceID'), h.toService, `${what}: ToServiceID`);
                if (h.file !== undefined) expectEq(r.payload.get('File'), h.file, `${what}: File`);
                if (h.size !== undefined) expectEq(r.payload.get('Size'), h.size, `${what}: Size`);
                if (h.modified !== undefined) expectEq(r.payload.get('Modified'), h.modified, `${what}: Modified`);
                if (h.sha256) expectEq(r.payload.get('SHA256'), h.sha256, `${what}: SHA256 in lower case`);
                for (const name of h.absent || []) expect(!r.payload.has(name), `${what}: an entry ${name}`);
                if (h.stamps !== undefined) {
                    const stamps = (r.payload.get('TimeStamps') || '').split(';');
                    expectEq(stamps.length, h.stamps, `${what}: stamps in ${r.payload.get('TimeStamps')}`);
                    expect(stamps.every((st) => wire.STAMP_RE.test(st)), `${what}: a stamp not in the stamp format: ${r.payload.get('TimeStamps')}`);
                }
                if (/^(Unreadable|NotFound|UnsupportedProtocol|TooLarge)$/.test(h.status)) expect(!!r.payload.get('Error'), `${what}: no Error`);
                if (h.status === 'UnsupportedProtocol' || h.status === 'TooLarge') {
                    expectEq(r.payload.get('Body'), `Status=${h.status}`, `${what}: Body`);
                    expect(!r.payload.has('Count'), `${what}: a list's entries in a refusal`);
                }
            } catch (e) {
                expect(false, `${what}: ${e.message}`);
            }
        })
    );

    // Bad UTF-8 in a SenderID comes back as the one decoding rule (3.7) reads it.
    {
        const bytes = Buffer.concat([
            Buffer.from(`Protocol=1${GS}MsgType=msgLogin${GS}SenderID=`),
            Buffer.from('E28241C08041EDA08080BF41F841EFBBBF41', 'hex'),
            Buffer.from(`${GS}FromClientID=${me}${GS}TimeStamps=${wire.stampNow()}`),
        ]);
        try {
            const r = await client.requestText('kx.req.login', bytes);
            expectEq(r.payload.get('SenderID'), '\ufffdA\ufffdA\ufffd\ufffd\ufffdA\ufffdA\ufeffA', 'bad UTF-8 in SenderID');
        } catch (e) {
            expect(false, `bad UTF-8 in SenderID: ${e.message}`);
        }
    }

    // Refused: counted and answered Status=Refused with why. The deadline is
    // shorter than the first send again, so each goes out once. A subject of
    // no kind reaches only a service on kx.req.*; without one the server says
    // "no responders".
    const refused = [
        { label: 'no SenderID', subject: 'kx.req.login', text: `Protocol=1${GS}MsgType=msgLogin${GS}FromClientID=${me}`, why: 'no SenderID' },
        { label: 'empty SenderID', subject: 'kx.req.login', text: head('msgLogin', ''), why: 'no SenderID' },
        { label: "another kind on a kind's subject", subject: 'kx.req.login', text: head('msgServiceList', 'r0'), why: 'its MsgType names another kind than its subject' },
        { label: 'msgBroker', subject: 'kx.req.broker', text: head('msgBroker', 'r1'), noKind: true, why: 'no MsgType that names a request' },
        { label: 'an unknown kind', subject: 'kx.req.frobnicate', text: head('msgFrobnicate', 'r2'), noKind: true, why: 'no MsgType that names a request' },
    ];
    await Promise.all(
        refused.map(async (h) => {
            const noResponders = !!h.noKind && !wildcard;
            try {
                const r = await client.requestText(h.subject, h.text, { deadlineMs: 1200 });
                expect(!noResponders, `refused, ${h.label}: answered although no service takes its subject: ${JSON.stringify(r.text)}`);
                expectEq(r.payload.get('Status'), 'Refused', `refused, ${h.label}: Status`);
                expectEq(r.payload.get('Body'), 'Status=Refused', `refused, ${h.label}: Body`);
                expectEq(r.payload.get('Error'), h.why, `refused, ${h.label}: Error`);
            } catch (e) {
                expect(e.expired && noResponders, `refused, ${h.label} (no responders wanted: ${noResponders}): ${e.message}`);
            }
        })
    );
    await client.close();
}

// Asks until a reply of each service in ids has come; returns them by id.
async function repliesFrom(client, ids, type, sender) {
    const byService = new Map();
    for (let i = 0; i < 30 && byService.size < ids.length; ++i) {
        const batch = await Promise.all(Array.from({ length: 8 }, () => client.request(type, sender)));
        for (const r of batch) byService.set(r.payload.get('FromServiceID'), r);
    }
    return byService;
}

async function group(url, idA, idB) {
    const client = await TKxClient.connect({ servers: [url] });
    const ids = [idA, idB];
    // Each service has heard the other (presence comes every second)
    // before the lists are judged.
    const heard = new Set();
    for (let i = 0; i < 40 && heard.size < ids.length; ++i) {
        const batch = await Promise.all(Array.from({ length: 4 }, () => client.request('msgServiceList', 'wait')));
        for (const r of batch) {
            const listed = (r.payload.get('Body') || '').slice('Services='.length).split(',');
            if (ids.every((id) => listed.includes(id))) heard.add(r.payload.get('FromServiceID'));
        }
        if (heard.size < ids.length) await sleep(100);
    }
    const logins = await Promise.all(Array.from({ length: 60 }, (_, i) => client.request('msgLogin', `g-${i}`)));
    const tally = {};
    for (const r of logins) tally[r.payload.get('FromServiceID')] = (tally[r.payload.get('FromServiceID')] || 0) + 1;
    process.stdout.write(`60 logins answered: ${JSON.stringify(tally)}\n`);
    for (const id of ids) expect(tally[id] > 0, `group: ${id} answered none of 60 logins (${JSON.stringify(tally)})`);
    expectEq(Object.keys(tally).length, 2, 'group: services that answered');

    for (const type of ['msgServiceList', 'msgClientList']) {
        const byService = await repliesFrom(client, ids, type, type);
        for (const id of ids) {
            const r = byService.get(id);
            if (!expect(r !== undefined, `group: no ${type} reply from ${id}`)) continue;
            const listed = (r.payload.get('Body') || '').split(/[=,]/);
            const wanted = type === 'msgServiceList' ? ids : [client.clientId];
            for (const w of wanted) expect(listed.includes(w), `group: ${id}'s ${type} lacks ${w}: ${r.payload.get('Body')}`);
        }
    }

    // A third service joins, takes a share of a burst and stops at once:
    // draining answers what it took, so nothing is sent twice.
    const third = await TKxService.connect({ servers: [url], id: 'node-drained' });
    await sleep(200);
    const burst = Array.from({ length: 40 }, (_, i) => client.request('msgLogin', `d-${i}`));
    await client.FConnection.flush();
    await third.stop();
    const answered = await Promise.all(burst);
    const byThird = answered.filter((r) => r.payload.get('FromServiceID') === 'node-drained').length;
    process.stdout.write(`drain: ${byThird} of 40 answered by the stopping service\n`);
    expectEq(byThird, third.counts.Login, 'drain: logins the stopping service took and answered');
    expect(
        answered.every((r) => r.sends === 1),
        `drain: a request went out again: ${answered.filter((r) => r.sends > 1).length}`
    );
    await client.close();
}

// The Node service's presence table keeps each id its first origin's: a row
// per case, each on a fresh table and its own clock (no server needed).
function presence() {
    const later = TUNING.claimMs + 1;
    const silent = TUNING.silentMs + 1;
    const rows = [
        // [what, [[dt, origin, id, state]...], the ids listed at the end]
        ['another origin says "gone" for bob\'s client', [[0, 'bob', '{B}', 'alive'], [1, 'alice', '{B}', 'gone']], ['{B}']],
        ['another origin keeps bob\'s ended client alive', [[0, 'bob', '{B}', 'alive'], [1, 'bob', '{B}', 'gone'], [1, 'alice', '{B}', 'alive']], []],
        ['nor after it fell silent', [[0, 'bob', '{B}', 'alive'], [silent, 'alice', '{B}', 'alive'], [1, 'alice', '{B}', 'alive']], []],
        ['the claim lapses', [[0, 'bob', '{B}', 'alive'], [1, 'bob', '{B}', 'gone'], [later, 'alice', '{B}', 'alive']], ['{B}']],
        ['the owner comes back', [[0, 'bob', '{B}', 'alive'], [1, 'bob', '{B}', 'gone'], [1, 'bob', '{B}', 'alive']], ['{B}']],
    ];
    for (const [what, steps, want] of rows) {
        const table = new TPresence();
        let now = 1000;
        for (const [dt, origin, id, state] of steps) table.hear(origin, id, state, (now += dt));
        expectEq(JSON.stringify(table.ids(now)), JSON.stringify(want), `presence: ${what}`);
    }
}

async function main() {
    const [mode, ...args] = process.argv.slice(2);
    const started = Date.now();
    const watchdog = setTimeout(() => {
        process.stdout.write(`FAIL: ${mode} did not finish within 60 s\n`);
        process.exit(1);
    }, 60000);
    if (mode === 'statuses') await statuses(args[0], args[1], args[2], args[3], args.includes('--late'), args.includes('--wildcard'));
    else if (mode === 'group') await group(args[0], args[1], args[2]);
    else if (mode === 'presence') presence();
    else throw new Error(`unknown mode ${mode}`);
    clearTimeout(watchdog);
    for (const f of failures) process.stdout.write(`FAIL: ${f}\n`);
    process.stdout.write(`${mode}: ${failures.length} failed, ${((Date.now() - started) / 1000).toFixed(1)} s\n`);
    process.exit(failures.length ? 1 : 0);
}

main().catch((e) => {
    process.stdout.write(`FAIL: ${e.stack}\n`);
    process.exit(1);
});

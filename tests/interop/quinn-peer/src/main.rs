// kiv-quinn-peer: a QUIC peer on quinn and rustls, for the interop tests and benchmark. It authenticates the
// way a kiv endpoint does (a self-signed Ed25519 certificate of the node key, both sides present one, the
// dialer pins the server's key) and speaks the tests' stream protocol; everything it sees goes to stdout,
// one line an event.
//
//   kiv-quinn-peer server --seed HEX [--listen ADDR] [--alpn A]... [--retry] [--idle-ms N] [--reset-seed HEX] [--quiet]
//                         [--key-updates N] [--cert-signer HEX] [--handshake-key HEX]
//     prints "LISTEN <addr> <id>", then "ACCEPTED <peer id> <alpn>" and "CLOSED <how> <code> <reason>" for
//     each connection (--quiet: the LISTEN line alone); serves every bidirectional stream (below). Ends when
//     stdin closes.
//   kiv-quinn-peer client --seed HEX --connect ADDR --peer-id HEX [--alpn A | --no-alpn] [--version V]
//                         [--idle-ms N] [--key-updates N] [--rebind-at BYTES] [--cert-signer HEX]
//                         [--handshake-key HEX] ACTION [ARG]
//     ACTION: handshake | streams N | send BYTES | recv BYTES | close CODE | ask-close CODE | wait-close |
//             reset-wait | bench-handshake N | bench-send BYTES | moves N MS BYTES [acked]
//             | gaps C S BYTES | junk C N LEN | churn N (a stranger's, in stranger.rs)
//     (either mode: --threads N, the runtime's worker threads, default 2; 1 is tokio's current-thread runtime)
//     prints "CONNECTED <peer id> <alpn>", then what the action found; "FAILED <why>" and status 1 on an error.
// --cert-signer: the certificate is signed by that seed's key instead of its own; --handshake-key: the TLS
// handshake is signed by that seed's key, not the certificate's.
//
// Stream protocol (first byte of each bidirectional stream the dialer opens):
//   'E' data...          the acceptor echoes the data, then ends its side
//   'S' data...          the acceptor reads to the end, answers u64 LE byte count + SHA-256 of the data
//   'D' data...          the acceptor reads to the end, answers u64 LE byte count (the benchmark's sink)
//   'R' u64 n, u32 seed  the acceptor sends pattern(n, seed) and ends its side
//   'C' u64 code         the acceptor closes the connection with `code`, reason "closed on request"
//   'K' data...          the acceptor reads to the end and ends its side (the peer's key update confirmation)
// pattern(n, seed) is the tests' xorshift byte pattern (tests/support/quic_fixture.hpp).
//
// Written for Debian 12's rustc (1.63) as well as newer ones.

use std::io::Write;
use std::net::{SocketAddr, UdpSocket};
use std::sync::Arc;
use std::time::{Duration, Instant, SystemTime};

mod stranger;

use quinn::{ConnectionError, VarInt};
use ring::signature::{Ed25519KeyPair, KeyPair, UnparsedPublicKey, ED25519};
use rustls::client::{ResolvesClientCert, ServerCertVerified, ServerCertVerifier};
use rustls::server::{ClientCertVerified, ClientCertVerifier, ClientHello, ResolvesServerCert};
use rustls::sign::{CertifiedKey, SigningKey};
use rustls::{Certificate, DistinguishedNames, PrivateKey, SignatureScheme};

const PKCS8_PREFIX: [u8; 16] = [
    0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20,
];
const ED25519_ALG: [u8; 7] = [0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70];

static QUIET: std::sync::atomic::AtomicBool = std::sync::atomic::AtomicBool::new(false);

// An event line; none with --quiet (a reader that takes only the first line must not fill the pipe).
fn event(line: String) {
    if !QUIET.load(std::sync::atomic::Ordering::Relaxed) {
        say(line);
    }
}

fn say(line: String) {
    let out = std::io::stdout();
    let mut out = out.lock();
    let _ = writeln!(out, "{}", line);
    let _ = out.flush();
}

fn fail(why: String) -> ! {
    say(format!("FAILED {}", why));
    std::process::exit(1);
}

fn hex(bytes: &[u8]) -> String {
    bytes.iter().map(|b| format!("{:02x}", b)).collect()
}

fn unhex32(text: &str) -> [u8; 32] {
    let mut out = [0u8; 32];
    if text.len() != 64 {
        fail(format!("want 64 hex digits, got {:?}", text));
    }
    for i in 0..32 {
        out[i] = match u8::from_str_radix(&text[2 * i..2 * i + 2], 16) {
            Ok(b) => b,
            Err(_) => fail(format!("bad hex {:?}", text)),
        };
    }
    out
}

// ---- certificates: DER of the form GnuTLS writes for a kiv identity ----

fn der(tag: u8, body: &[u8]) -> Vec<u8> {
    let mut out = vec![tag];
    let n = body.len();
    if n < 0x80 {
        out.push(n as u8);
    } else if n < 0x100 {
        out.extend_from_slice(&[0x81, n as u8]);
    } else {
        out.extend_from_slice(&[0x82, (n >> 8) as u8, n as u8]);
    }
    out.extend_from_slice(body);
    out
}

fn name(cn: &str) -> Vec<u8> {
    let mut atv = der(0x06, &[0x55, 0x04, 0x03]);
    atv.extend(der(0x0c, cn.as_bytes()));
    der(0x30, &der(0x31, &der(0x30, &atv)))
}

// A v3 certificate of `key`'s public key, CN its hex, self-issued, signed by `signer` (the key itself unless a
// test wants a certificate whose key is not its signer's).
fn certificate(key: &Ed25519KeyPair, signer: &Ed25519KeyPair) -> Vec<u8> {
    let public = key.public_key().as_ref();
    let mut tbs = der(0xa0, &der(0x02, &[2]));
    tbs.extend(der(0x02, &[1, 0, 0, 0, 0, 0, 0, 0]));
    tbs.extend_from_slice(&ED25519_ALG);
    let subject = name(&hex(public));
    tbs.extend_from_slice(&subject);
    let mut validity = der(0x17, b"200101000000Z");
    validity.extend(der(0x17, b"491231235959Z"));
    tbs.extend(der(0x30, &validity));
    tbs.extend_from_slice(&subject);
    let mut spki = ED25519_ALG.to_vec();
    let mut bits = vec![0u8];
    bits.extend_from_slice(public);
    spki.extend(der(0x03, &bits));
    tbs.extend(der(0x30, &spki));
    let tbs = der(0x30, &tbs);
    let mut cert = tbs.clone();
    cert.extend_from_slice(&ED25519_ALG);
    let mut sig = vec![0u8];
    sig.extend_from_slice(signer.sign(&tbs).as_ref());
    cert.extend(der(0x03, &sig));
    der(0x30, &cert)
}

fn pkcs8(seed: &[u8; 32]) -> Vec<u8> {
    let mut out = PKCS8_PREFIX.to_vec();
    out.extend_from_slice(seed);
    out
}

fn keypair(seed: &[u8; 32]) -> Ed25519KeyPair {
    Ed25519KeyPair::from_seed_unchecked(seed).unwrap_or_else(|_| fail("bad seed".into()))
}

// The certificate of `seed`'s key; the handshake is signed with `handshake_key` where a test gives one.
fn certified_key(seed: &[u8; 32], cert_signer: Option<[u8; 32]>, handshake_key: Option<[u8; 32]>) -> Arc<CertifiedKey> {
    let key = keypair(seed);
    let signer = keypair(&cert_signer.unwrap_or(*seed));
    let cert = certificate(&key, &signer);
    let signing: Arc<dyn SigningKey> = rustls::sign::any_eddsa_type(&PrivateKey(pkcs8(&handshake_key.unwrap_or(*seed))))
        .unwrap_or_else(|_| fail("rustls refused the key".into()));
    Arc::new(CertifiedKey::new(vec![Certificate(cert)], signing))
}

// Reads a certificate's TBS, signature and Ed25519 key; None unless it has the shape above.
struct Parsed<'a> {
    tbs: &'a [u8],
    key: [u8; 32],
    signature: &'a [u8],
}

fn take(input: &[u8]) -> Option<(u8, &[u8], &[u8], &[u8])> {
    // (tag, whole element, body, rest)
    if input.len() < 2 {
        return None;
    }
    let tag = input[0];
    let (len, head) = match input[1] {
        n if n < 0x80 => (n as usize, 2),
        0x81 if input.len() >= 3 => (input[2] as usize, 3),
        0x82 if input.len() >= 4 => (((input[2] as usize) << 8) | input[3] as usize, 4),
        _ => return None,
    };
    if input.len() < head + len {
        return None;
    }
    Some((tag, &input[..head + len], &input[head..head + len], &input[head + len..]))
}

fn parse(cert: &[u8]) -> Option<Parsed<'_>> {
    let (_, _, body, _) = take(cert)?;
    let (_, tbs, tbs_body, rest) = take(body)?;
    let (_, alg, _, rest) = take(rest)?;
    let (tag, _, sig, _) = take(rest)?;
    if alg != ED25519_ALG || tag != 0x03 || sig.len() != 65 || sig[0] != 0 {
        return None;
    }
    // version, serial, algorithm, issuer, validity, subject, spki
    let mut r = tbs_body;
    let mut fields = Vec::new();
    while !r.is_empty() {
        let (tag, whole, body, rest) = take(r)?;
        fields.push((tag, whole, body));
        r = rest;
    }
    let spki = fields.iter().find(|f| f.0 == 0x30 && f.2.starts_with(&ED25519_ALG))?;
    let (_, _, alg_seq, rest) = take(spki.2)?;
    let _ = alg_seq;
    let (tag, _, bits, _) = take(rest)?;
    if tag != 0x03 || bits.len() != 33 || bits[0] != 0 {
        return None;
    }
    let mut key = [0u8; 32];
    key.copy_from_slice(&bits[1..]);
    Some(Parsed { tbs, key, signature: &sig[1..] })
}

fn check_certificate(cert: &Certificate, want: Option<[u8; 32]>) -> Result<[u8; 32], rustls::Error> {
    let p = parse(&cert.0).ok_or(rustls::Error::InvalidCertificateEncoding)?;
    UnparsedPublicKey::new(&ED25519, &p.key)
        .verify(p.tbs, p.signature)
        .map_err(|_| rustls::Error::InvalidCertificateSignature)?;
    if let Some(w) = want {
        if w != p.key {
            return Err(rustls::Error::General("peer key does not match the dialed id".into()));
        }
    }
    Ok(p.key)
}

fn check_signature(message: &[u8], cert: &Certificate, dss: &rustls::DigitallySignedStruct) -> Result<(), rustls::Error> {
    if dss.scheme != SignatureScheme::ED25519 {
        return Err(rustls::Error::PeerMisbehavedError("not an Ed25519 signature".into()));
    }
    let p = parse(&cert.0).ok_or(rustls::Error::InvalidCertificateEncoding)?;
    UnparsedPublicKey::new(&ED25519, &p.key)
        .verify(message, dss.signature())
        .map_err(|_| rustls::Error::InvalidCertificateSignature)
}

struct PinnedServer {
    want: [u8; 32],
}

impl ServerCertVerifier for PinnedServer {
    fn verify_server_cert(
        &self,
        end_entity: &Certificate,
        _intermediates: &[Certificate],
        _server_name: &rustls::ServerName,
        _scts: &mut dyn Iterator<Item = &[u8]>,
        _ocsp: &[u8],
        _now: SystemTime,
    ) -> Result<ServerCertVerified, rustls::Error> {
        check_certificate(end_entity, Some(self.want)).map(|_| ServerCertVerified::assertion())
    }
    fn verify_tls12_signature(
        &self,
        _message: &[u8],
        _cert: &Certificate,
        _dss: &rustls::DigitallySignedStruct,
    ) -> Result<rustls::client::HandshakeSignatureValid, rustls::Error> {
        Err(rustls::Error::PeerIncompatibleError("TLS 1.2".into()))
    }
    fn verify_tls13_signature(
        &self,
        message: &[u8],
        cert: &Certificate,
        dss: &rustls::DigitallySignedStruct,
    ) -> Result<rustls::client::HandshakeSignatureValid, rustls::Error> {
        check_signature(message, cert, dss).map(|_| rustls::client::HandshakeSignatureValid::assertion())
    }
    fn supported_verify_schemes(&self) -> Vec<SignatureScheme> {
        vec![SignatureScheme::ED25519]
    }
}

struct AnyNodeClient;

impl ClientCertVerifier for AnyNodeClient {
    fn client_auth_mandatory(&self) -> Option<bool> {
        Some(true)
    }
    fn client_auth_root_subjects(&self) -> Option<DistinguishedNames> {
        Some(Vec::new())
    }
    fn verify_client_cert(
        &self,
        end_entity: &Certificate,
        _intermediates: &[Certificate],
        _now: SystemTime,
    ) -> Result<ClientCertVerified, rustls::Error> {
        check_certificate(end_entity, None).map(|_| ClientCertVerified::assertion())
    }
    fn verify_tls12_signature(
        &self,
        _message: &[u8],
        _cert: &Certificate,
        _dss: &rustls::DigitallySignedStruct,
    ) -> Result<rustls::client::HandshakeSignatureValid, rustls::Error> {
        Err(rustls::Error::PeerIncompatibleError("TLS 1.2".into()))
    }
    fn verify_tls13_signature(
        &self,
        message: &[u8],
        cert: &Certificate,
        dss: &rustls::DigitallySignedStruct,
    ) -> Result<rustls::client::HandshakeSignatureValid, rustls::Error> {
        check_signature(message, cert, dss).map(|_| rustls::client::HandshakeSignatureValid::assertion())
    }
    fn supported_verify_schemes(&self) -> Vec<SignatureScheme> {
        vec![SignatureScheme::ED25519]
    }
}

struct OneKey(Arc<CertifiedKey>);

impl ResolvesServerCert for OneKey {
    fn resolve(&self, _hello: ClientHello) -> Option<Arc<CertifiedKey>> {
        Some(self.0.clone())
    }
}

impl ResolvesClientCert for OneKey {
    fn resolve(&self, _issuers: &[&[u8]], _schemes: &[SignatureScheme]) -> Option<Arc<CertifiedKey>> {
        Some(self.0.clone())
    }
    fn has_certs(&self) -> bool {
        true
    }
}

fn peer_id(conn: &quinn::Connection) -> String {
    conn.peer_identity()
        .and_then(|any| any.downcast::<Vec<Certificate>>().ok())
        .and_then(|certs| certs.first().and_then(|c| parse(&c.0).map(|p| hex(&p.key))))
        .unwrap_or_else(|| "-".into())
}

fn alpn_of(conn: &quinn::Connection) -> String {
    conn.handshake_data()
        .and_then(|any| any.downcast::<quinn::crypto::rustls::HandshakeData>().ok())
        .and_then(|h| h.protocol.map(|p| String::from_utf8_lossy(&p).into_owned()))
        .unwrap_or_else(|| "-".into())
}

fn closed_text(e: &ConnectionError) -> String {
    match e {
        ConnectionError::ApplicationClosed(c) => {
            format!("app {} {}", c.error_code.into_inner(), String::from_utf8_lossy(&c.reason))
        }
        ConnectionError::ConnectionClosed(c) => {
            format!("transport {} {}", u64::from(c.error_code), String::from_utf8_lossy(&c.reason))
        }
        ConnectionError::Reset => "reset 0 -".into(),
        ConnectionError::TimedOut => "timeout 0 -".into(),
        ConnectionError::LocallyClosed => "local 0 -".into(),
        ConnectionError::VersionMismatch => "version 0 -".into(),
        ConnectionError::TransportError(t) => format!("error {} {}", u64::from(t.code), t.reason),
    }
}

// ---- options ----

#[derive(Default)]
struct Options {
    mode: String,
    seed: [u8; 32],
    cert_signer: Option<[u8; 32]>,
    handshake_key: Option<[u8; 32]>,
    listen: Option<SocketAddr>,
    connect: Option<SocketAddr>,
    peer_id: [u8; 32],
    alpns: Vec<String>,
    no_alpn: bool,
    version: Option<u32>,
    retry: bool,
    idle_ms: Option<u64>,
    reset_seed: Option<[u8; 32]>,
    key_updates: u64,
    rebind_at: Option<u64>,
    threads: usize,
    action: Vec<String>,
}

fn parse_args() -> Options {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let mut o = Options { threads: 2, ..Options::default() };
    let mut i = 0;
    let value = |i: &mut usize| -> String {
        *i += 1;
        args.get(*i).cloned().unwrap_or_else(|| fail("missing option value".into()))
    };
    let addr = |text: String| -> SocketAddr { text.parse().unwrap_or_else(|_| fail(format!("bad address {}", text))) };
    let number = |text: String| -> u64 { text.parse().unwrap_or_else(|_| fail(format!("bad number {}", text))) };
    while i < args.len() {
        let a = args[i].clone();
        match a.as_str() {
            "server" | "client" if o.mode.is_empty() => o.mode = a,
            "--seed" => o.seed = unhex32(&value(&mut i)),
            "--cert-signer" => o.cert_signer = Some(unhex32(&value(&mut i))),
            "--handshake-key" => o.handshake_key = Some(unhex32(&value(&mut i))),
            "--listen" => o.listen = Some(addr(value(&mut i))),
            "--connect" => o.connect = Some(addr(value(&mut i))),
            "--peer-id" => o.peer_id = unhex32(&value(&mut i)),
            "--alpn" => o.alpns.push(value(&mut i)),
            "--no-alpn" => o.no_alpn = true,
            "--version" => {
                let v = value(&mut i);
                let v = v.trim_start_matches("0x");
                o.version = Some(u32::from_str_radix(v, 16).unwrap_or_else(|_| fail("bad version".into())));
            }
            "--retry" => o.retry = true,
            "--quiet" => QUIET.store(true, std::sync::atomic::Ordering::Relaxed),
            "--idle-ms" => o.idle_ms = Some(number(value(&mut i))),
            "--reset-seed" => o.reset_seed = Some(unhex32(&value(&mut i))),
            "--key-updates" => o.key_updates = number(value(&mut i)),
            "--rebind-at" => o.rebind_at = Some(number(value(&mut i))),
            "--threads" => o.threads = number(value(&mut i)) as usize,
            _ if !a.starts_with("--") && !o.mode.is_empty() => o.action.push(a),
            _ => fail(format!("unknown argument {}", a)),
        }
        i += 1;
    }
    if o.mode.is_empty() {
        fail("usage: kiv-quinn-peer server|client ...".into());
    }
    if o.alpns.is_empty() && !o.no_alpn {
        o.alpns.push("kiv-core/net/0".into());
    }
    o
}

fn transport(o: &Options) -> Arc<quinn::TransportConfig> {
    let mut t = quinn::TransportConfig::default();
    let idle = o.idle_ms.unwrap_or(60_000);
    t.max_idle_timeout(Some(VarInt::from_u64(idle).unwrap().into()));
    t.max_concurrent_bidi_streams(VarInt::from_u32(1024));
    // Windows large enough that a loopback transfer is not held to the defaults' bandwidth-delay product.
    t.stream_receive_window(VarInt::from_u32(16 << 20));
    t.receive_window(VarInt::from_u32(32 << 20));
    t.send_window(32 << 20);
    Arc::new(t)
}

fn endpoint_config(o: &Options) -> quinn::EndpointConfig {
    let mut c = match o.reset_seed {
        Some(seed) => quinn::EndpointConfig::new(Arc::new(ring::hmac::Key::new(ring::hmac::HMAC_SHA256, &seed))),
        None => quinn::EndpointConfig::default(),
    };
    if let Some(v) = o.version {
        let mut versions = vec![v];
        versions.push(1);
        c.supported_versions(versions);
    }
    c
}

fn pattern_fill(state: &mut u32, buf: &mut [u8]) {
    let mut x = *state;
    for b in buf.iter_mut() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        *b = x as u8;
    }
    *state = x;
}

fn pattern_state(seed: u32) -> u32 {
    seed.wrapping_mul(2654435761).wrapping_add(1)
}

fn pattern_digest(n: u64, seed: u32) -> Vec<u8> {
    let mut ctx = ring::digest::Context::new(&ring::digest::SHA256);
    let mut state = pattern_state(seed);
    let mut buf = vec![0u8; 1 << 16];
    let mut left = n;
    while left > 0 {
        let k = std::cmp::min(left, buf.len() as u64) as usize;
        pattern_fill(&mut state, &mut buf[..k]);
        ctx.update(&buf[..k]);
        left -= k as u64;
    }
    ctx.finish().as_ref().to_vec()
}

// The endpoint onto a fresh UDP port of the same address, as a NAT's rebinding looks to the peer.
fn rebind(endpoint: &quinn::Endpoint) -> (String, String) {
    let old = endpoint.local_addr().map(|a| a.to_string()).unwrap_or_default();
    let socket = UdpSocket::bind("127.0.0.1:0").unwrap_or_else(|e| fail(format!("bind: {}", e)));
    let new = socket.local_addr().map(|a| a.to_string()).unwrap_or_default();
    if let Err(e) = endpoint.rebind(socket) {
        fail(format!("rebind: {}", e));
    }
    (old, new)
}

// One stream of `n` zero bytes to the peer's discarding sink: the time until the peer acknowledged all of it
// (quinn's finish), then its count came back (not waited for with `acked_only`: a node keeps the stream).
async fn sink_stream(conn: &quinn::Connection, n: u64, acked_only: bool) -> Result<(Duration, Duration), String> {
    let start = Instant::now();
    let (mut send, recv) = conn.open_bi().await.map_err(|e| format!("open: {}", e))?;
    send.write_all(b"D").await.map_err(|e| format!("write: {}", e))?;
    let buf = vec![0u8; 1 << 16];
    let mut sent = 0u64;
    while sent < n {
        let k = std::cmp::min(n - sent, buf.len() as u64) as usize;
        send.write_all(&buf[..k]).await.map_err(|e| format!("write: {}", e))?;
        sent += k as u64;
    }
    send.finish().await.map_err(|e| format!("finish: {}", e))?;
    let acked = start.elapsed();
    if acked_only {
        return Ok((acked, acked));
    }
    let answer = recv.read_to_end(64).await.map_err(|e| format!("read: {}", e))?;
    if answer.len() != 8 || answer[..] != n.to_le_bytes()[..] {
        return Err("the sink's count is wrong".into());
    }
    Ok((acked, start.elapsed()))
}

// Key updates spread over a transfer of `total` bytes; the rebinding at its byte, once.
struct Events {
    total: u64,
    key_updates: u64,
    done_updates: u64,
    rebind_at: Option<u64>,
    endpoint: quinn::Endpoint,
}

impl Events {
    fn at(&mut self, conn: &quinn::Connection, moved: u64) {
        while self.done_updates < self.key_updates
            && moved >= self.total / (self.key_updates + 1) * (self.done_updates + 1)
        {
            conn.force_key_update();
            self.done_updates += 1;
        }
        if let Some(at) = self.rebind_at {
            if moved >= at {
                self.rebind_at = None;
                let (old, new) = rebind(&self.endpoint);
                say(format!("REBOUND {} {}", old, new));
            }
        }
    }
}

async fn send_pattern(
    send: &mut quinn::SendStream,
    n: u64,
    seed: u32,
    conn: &quinn::Connection,
    events: &mut Option<&mut Events>,
) -> Result<(), String> {
    let mut state = pattern_state(seed);
    let mut buf = vec![0u8; 1 << 16];
    let mut sent = 0u64;
    while sent < n {
        let k = std::cmp::min(n - sent, buf.len() as u64) as usize;
        pattern_fill(&mut state, &mut buf[..k]);
        send.write_all(&buf[..k]).await.map_err(|e| format!("write: {}", e))?;
        sent += k as u64;
        if let Some(ev) = events.as_mut() {
            ev.at(conn, sent);
        }
    }
    send.finish().await.map_err(|e| format!("finish: {}", e))
}

// Reads to the end: the byte count and SHA-256.
async fn digest_stream(
    recv: &mut quinn::RecvStream,
    conn: &quinn::Connection,
    events: &mut Option<&mut Events>,
) -> Result<(u64, Vec<u8>), String> {
    let mut ctx = ring::digest::Context::new(&ring::digest::SHA256);
    let mut buf = vec![0u8; 1 << 16];
    let mut n = 0u64;
    loop {
        match recv.read(&mut buf).await.map_err(|e| format!("read: {}", e))? {
            Some(k) => {
                ctx.update(&buf[..k]);
                n += k as u64;
                if let Some(ev) = events.as_mut() {
                    ev.at(conn, n);
                }
            }
            None => break,
        }
    }
    Ok((n, ctx.finish().as_ref().to_vec()))
}

async fn read_exact(recv: &mut quinn::RecvStream, buf: &mut [u8]) -> Result<(), String> {
    recv.read_exact(buf).await.map_err(|e| format!("read: {}", e))
}

// A receiver sends nothing the peer acknowledges, so its key update would stay unconfirmed, and a second one
// before that is not allowed (RFC 9001 section 6.1; quinn's forced update does not check). A stream in the
// new phase, finished once the peer acknowledged it, confirms it.
async fn confirm_key_update(conn: &quinn::Connection) -> Result<(), String> {
    let (mut send, _recv) = conn.open_bi().await.map_err(|e| format!("open: {}", e))?;
    send.write_all(b"K").await.map_err(|e| format!("write: {}", e))?;
    send.finish().await.map_err(|e| format!("finish: {}", e))
}

async fn serve_stream(
    conn: quinn::Connection,
    mut send: quinn::SendStream,
    mut recv: quinn::RecvStream,
    key_updates: u64,
    endpoint: quinn::Endpoint,
) -> Result<(), String> {
    let mut op = [0u8; 1];
    read_exact(&mut recv, &mut op).await?;
    match op[0] {
        b'E' => {
            let mut buf = vec![0u8; 1 << 16];
            while let Some(k) = recv.read(&mut buf).await.map_err(|e| format!("read: {}", e))? {
                send.write_all(&buf[..k]).await.map_err(|e| format!("write: {}", e))?;
            }
            send.finish().await.map_err(|e| format!("finish: {}", e))
        }
        b'S' => {
            // Key updates spread over what comes in; the size is not known, so one every 8 MiB.
            let mut ev = Events { total: 8 << 20, key_updates, done_updates: 0, rebind_at: None, endpoint };
            let mut ev_ref = if key_updates > 0 { Some(&mut ev) } else { None };
            let mut ctx = ring::digest::Context::new(&ring::digest::SHA256);
            let mut buf = vec![0u8; 1 << 16];
            let mut n = 0u64;
            while let Some(k) = recv.read(&mut buf).await.map_err(|e| format!("read: {}", e))? {
                ctx.update(&buf[..k]);
                n += k as u64;
                if let Some(e) = ev_ref.as_mut() {
                    if e.done_updates < e.key_updates && n >= (e.done_updates + 1) * e.total {
                        conn.force_key_update();
                        e.done_updates += 1;
                        confirm_key_update(&conn).await?;
                    }
                }
            }
            if ev.done_updates > 0 {
                event(format!("KEY_UPDATES {}", ev.done_updates));
            }
            let mut answer = n.to_le_bytes().to_vec();
            answer.extend_from_slice(ctx.finish().as_ref());
            send.write_all(&answer).await.map_err(|e| format!("write: {}", e))?;
            send.finish().await.map_err(|e| format!("finish: {}", e))
        }
        b'D' => {
            let mut n = 0u64;
            let mut buf = vec![0u8; 1 << 16];
            while let Some(k) = recv.read(&mut buf).await.map_err(|e| format!("read: {}", e))? {
                n += k as u64;
            }
            send.write_all(&n.to_le_bytes()).await.map_err(|e| format!("write: {}", e))?;
            send.finish().await.map_err(|e| format!("finish: {}", e))
        }
        b'R' => {
            let mut head = [0u8; 12];
            read_exact(&mut recv, &mut head).await?;
            let mut n = [0u8; 8];
            n.copy_from_slice(&head[..8]);
            let mut seed = [0u8; 4];
            seed.copy_from_slice(&head[8..]);
            let n = u64::from_le_bytes(n);
            let mut ev = Events { total: n, key_updates, done_updates: 0, rebind_at: None, endpoint };
            let mut ev_ref = if key_updates > 0 { Some(&mut ev) } else { None };
            send_pattern(&mut send, n, u32::from_le_bytes(seed), &conn, &mut ev_ref).await?;
            if ev.done_updates > 0 {
                event(format!("KEY_UPDATES {}", ev.done_updates));
            }
            Ok(())
        }
        b'K' => {
            let mut buf = [0u8; 64];
            while recv.read(&mut buf).await.map_err(|e| format!("read: {}", e))?.is_some() {}
            send.finish().await.map_err(|e| format!("finish: {}", e))
        }
        b'C' => {
            let mut code = [0u8; 8];
            read_exact(&mut recv, &mut code).await?;
            let code = VarInt::from_u64(u64::from_le_bytes(code)).map_err(|_| "bad code".to_string())?;
            conn.close(code, b"closed on request");
            Ok(())
        }
        other => Err(format!("unknown op {}", other)),
    }
}

async fn run_server(o: Options) {
    let key = certified_key(&o.seed, o.cert_signer, o.handshake_key);
    let mut tls = rustls::ServerConfig::builder()
        .with_safe_default_cipher_suites()
        .with_safe_default_kx_groups()
        .with_protocol_versions(&[&rustls::version::TLS13])
        .unwrap()
        .with_client_cert_verifier(Arc::new(AnyNodeClient))
        .with_cert_resolver(Arc::new(OneKey(key)));
    tls.alpn_protocols = o.alpns.iter().map(|a| a.as_bytes().to_vec()).collect();
    tls.max_early_data_size = 0;
    let mut server = quinn::ServerConfig::with_crypto(Arc::new(tls));
    server.transport_config(transport(&o));
    server.use_retry(o.retry);
    let listen = o.listen.unwrap_or_else(|| "127.0.0.1:0".parse().unwrap());
    let socket = UdpSocket::bind(listen).unwrap_or_else(|e| fail(format!("bind {}: {}", listen, e)));
    let endpoint = quinn::Endpoint::new(endpoint_config(&o), Some(server), socket, quinn::TokioRuntime)
        .unwrap_or_else(|e| fail(format!("endpoint: {}", e)));
    let id = hex(keypair(&o.seed).public_key().as_ref());
    say(format!("LISTEN {} {}", endpoint.local_addr().unwrap(), id));

    // Stdin's end stops the server (the test that started it is done, or gone).
    let (stop_tx, mut stop_rx) = tokio::sync::mpsc::channel::<()>(1);
    std::thread::spawn(move || {
        let mut sink = Vec::new();
        let _ = std::io::Read::read_to_end(&mut std::io::stdin(), &mut sink);
        let _ = stop_tx.blocking_send(());
    });
    let key_updates = o.key_updates;
    loop {
        tokio::select! {
            _ = stop_rx.recv() => break,
            incoming = endpoint.accept() => {
                let connecting = match incoming { Some(c) => c, None => break };
                let ep = endpoint.clone();
                tokio::spawn(async move {
                    let conn = match connecting.await {
                        Ok(c) => c,
                        Err(e) => {
                            event(format!("REFUSED {}", e));
                            return;
                        }
                    };
                    event(format!("ACCEPTED {} {}", peer_id(&conn), alpn_of(&conn)));
                    loop {
                        match conn.accept_bi().await {
                            Ok((send, recv)) => {
                                let c = conn.clone();
                                let ep = ep.clone();
                                tokio::spawn(async move {
                                    if let Err(e) = serve_stream(c, send, recv, key_updates, ep).await {
                                        event(format!("STREAM_ERROR {}", e));
                                    }
                                });
                            }
                            Err(e) => {
                                event(format!("CLOSED {}", closed_text(&e)));
                                break;
                            }
                        }
                    }
                });
            }
        }
    }
    endpoint.close(VarInt::from_u32(0), b"");
}

fn client_endpoint(o: &Options) -> (quinn::Endpoint, quinn::ClientConfig) {
    let config = client_config(o, certified_key(&o.seed, o.cert_signer, o.handshake_key));
    let socket = UdpSocket::bind("127.0.0.1:0").unwrap_or_else(|e| fail(format!("bind: {}", e)));
    let endpoint = quinn::Endpoint::new(endpoint_config(o), None, socket, quinn::TokioRuntime)
        .unwrap_or_else(|e| fail(format!("endpoint: {}", e)));
    (endpoint, config)
}

fn client_config(o: &Options, key: Arc<CertifiedKey>) -> quinn::ClientConfig {
    let mut tls = rustls::ClientConfig::builder()
        .with_safe_default_cipher_suites()
        .with_safe_default_kx_groups()
        .with_protocol_versions(&[&rustls::version::TLS13])
        .unwrap()
        .with_custom_certificate_verifier(Arc::new(PinnedServer { want: o.peer_id }))
        .with_client_cert_resolver(Arc::new(OneKey(key)));
    tls.alpn_protocols = if o.no_alpn { Vec::new() } else { o.alpns.iter().map(|a| a.as_bytes().to_vec()).collect() };
    tls.enable_early_data = false;
    let mut config = quinn::ClientConfig::new(Arc::new(tls));
    config.transport_config(transport(o));
    if let Some(v) = o.version {
        config.version(v);
    }
    config
}

async fn dial(endpoint: &quinn::Endpoint, config: &quinn::ClientConfig, to: SocketAddr) -> Result<quinn::Connection, String> {
    let connecting = endpoint.connect_with(config.clone(), to, "kiv").map_err(|e| format!("connect: {}", e))?;
    connecting.await.map_err(|e| format!("handshake: {}", closed_text(&e)))
}

fn median_ms(mut v: Vec<Duration>) -> f64 {
    v.sort();
    v[v.len() / 2].as_secs_f64() * 1000.0
}

async fn run_client(o: Options) {
    if o.action.get(0).map_or(false, |a| stranger::ACTIONS.contains(&a.as_str())) {
        return stranger::run(o).await;
    }
    let to = o.connect.unwrap_or_else(|| fail("client needs --connect".into()));
    let (endpoint, config) = client_endpoint(&o);
    let action = o.action.get(0).cloned().unwrap_or_else(|| "handshake".into());
    let arg = |i: usize| -> u64 {
        o.action.get(i).and_then(|t| t.parse().ok()).unwrap_or_else(|| fail(format!("{} needs a number", action)))
    };
    if action == "bench-handshake" {
        let n = arg(1);
        let mut times = Vec::new();
        for _ in 0..n {
            let start = Instant::now();
            let conn = dial(&endpoint, &config, to).await.unwrap_or_else(|e| fail(e));
            times.push(start.elapsed());
            conn.close(VarInt::from_u32(0), b"");
        }
        endpoint.wait_idle().await;
        say(format!("HANDSHAKE_MEDIAN_MS {:.3}", median_ms(times)));
        return;
    }
    let conn = dial(&endpoint, &config, to).await.unwrap_or_else(|e| fail(e));
    say(format!("CONNECTED {} {}", peer_id(&conn), alpn_of(&conn)));
    let result: Result<(), String> = async {
        match action.as_str() {
            "handshake" => {
                conn.close(VarInt::from_u32(0), b"done");
            }
            "streams" => {
                let n = arg(1);
                for i in 0..n {
                    let (mut send, recv) = conn.open_bi().await.map_err(|e| format!("open: {}", e))?;
                    let body = format!("E stream {} of {}", i, n);
                    send.write_all(body.as_bytes()).await.map_err(|e| format!("write: {}", e))?;
                    send.finish().await.map_err(|e| format!("finish: {}", e))?;
                    let back = recv.read_to_end(1 << 16).await.map_err(|e| format!("read: {}", e))?;
                    if back != body.as_bytes()[1..] {
                        return Err(format!("stream {} came back as {:?}", i, String::from_utf8_lossy(&back)));
                    }
                }
                say(format!("STREAMS {}", n));
                conn.close(VarInt::from_u32(0), b"done");
            }
            "send" => {
                let n = arg(1);
                let mut ev = Events { total: n, key_updates: o.key_updates, done_updates: 0, rebind_at: o.rebind_at, endpoint: endpoint.clone() };
                let mut ev_ref = Some(&mut ev);
                let (mut send, recv) = conn.open_bi().await.map_err(|e| format!("open: {}", e))?;
                send.write_all(b"S").await.map_err(|e| format!("write: {}", e))?;
                send_pattern(&mut send, n, 7, &conn, &mut ev_ref).await?;
                let answer = recv.read_to_end(64).await.map_err(|e| format!("read: {}", e))?;
                if answer.len() != 40 {
                    return Err(format!("answer of {} bytes", answer.len()));
                }
                let mut count = [0u8; 8];
                count.copy_from_slice(&answer[..8]);
                let count = u64::from_le_bytes(count);
                let ok = count == n && answer[8..] == pattern_digest(n, 7)[..];
                say(format!("SENT {} {} {}", count, if ok { "match" } else { "mismatch" }, ev.done_updates));
                conn.close(VarInt::from_u32(0), b"done");
            }
            "bench-send" => {
                // One stream of zeros to the discarding sink, timed from the open to the sink's count.
                let n = arg(1);
                let (_, answered) = sink_stream(&conn, n, false).await?;
                say(format!("MB_PER_S {:.1}", n as f64 / answered.as_secs_f64() / 1e6));
                conn.close(VarInt::from_u32(0), b"done");
            }
            "moves" => {
                // N moves to a fresh port, MS apart, each followed by a stream of BYTES to the sink, which the
                // peer has to acknowledge within 5 s: "MOVED i <ms acked> <ms answered>" for each. A fifth
                // word "acked": the acknowledgement is all that is waited for (a node's streams answer nothing).
                let (n, gap, bytes) = (arg(1), arg(2), arg(3));
                let acked_only = o.action.get(4).map_or(false, |a| a == "acked");
                let mut slowest = Duration::ZERO;
                for i in 1..=n {
                    tokio::time::sleep(Duration::from_millis(gap)).await;
                    rebind(&endpoint);
                    let (acked, answered) = tokio::time::timeout(Duration::from_secs(5), sink_stream(&conn, bytes, acked_only))
                        .await
                        .map_err(|_| format!("move {}: the stream was not acknowledged within 5 s", i))??;
                    slowest = std::cmp::max(slowest, answered);
                    say(format!("MOVED {} {:.1} {:.1}", i, acked.as_secs_f64() * 1e3, answered.as_secs_f64() * 1e3));
                }
                say(format!("MOVES {} slowest {:.1} ms", n, slowest.as_secs_f64() * 1e3));
                conn.close(VarInt::from_u32(0), b"done");
            }
            "recv" => {
                let n = arg(1);
                let mut ev = Events { total: n, key_updates: o.key_updates, done_updates: 0, rebind_at: o.rebind_at, endpoint: endpoint.clone() };
                let mut ev_ref = Some(&mut ev);
                let (mut send, mut recv) = conn.open_bi().await.map_err(|e| format!("open: {}", e))?;
                let mut head = vec![b'R'];
                head.extend_from_slice(&n.to_le_bytes());
                head.extend_from_slice(&9u32.to_le_bytes());
                send.write_all(&head).await.map_err(|e| format!("write: {}", e))?;
                send.finish().await.map_err(|e| format!("finish: {}", e))?;
                let (count, digest) = digest_stream(&mut recv, &conn, &mut ev_ref).await?;
                let ok = count == n && digest == pattern_digest(n, 9);
                say(format!("RECEIVED {} {} {}", count, if ok { "match" } else { "mismatch" }, ev.done_updates));
                conn.close(VarInt::from_u32(0), b"done");
            }
            "close" => {
                // One stream first: the peer has taken the connection before it is closed.
                let (mut send, recv) = conn.open_bi().await.map_err(|e| format!("open: {}", e))?;
                send.write_all(b"Ebefore the close").await.map_err(|e| format!("write: {}", e))?;
                send.finish().await.map_err(|e| format!("finish: {}", e))?;
                recv.read_to_end(64).await.map_err(|e| format!("read: {}", e))?;
                let code = VarInt::from_u64(arg(1)).map_err(|_| "bad code".to_string())?;
                conn.close(code, b"quinn closes");
            }
            "ask-close" => {
                let (mut send, _recv) = conn.open_bi().await.map_err(|e| format!("open: {}", e))?;
                let mut head = vec![b'C'];
                head.extend_from_slice(&arg(1).to_le_bytes());
                send.write_all(&head).await.map_err(|e| format!("write: {}", e))?;
                let _ = send.finish().await;
                say(format!("CLOSED {}", closed_text(&conn.closed().await)));
            }
            "wait-close" => {
                say(format!("CLOSED {}", closed_text(&conn.closed().await)));
            }
            "reset-wait" => {
                // One line on stdin (the peer has restarted meanwhile), then a stream the old state cannot know.
                let mut line = String::new();
                let _ = tokio::task::spawn_blocking(move || std::io::stdin().read_line(&mut line)).await;
                if let Ok((mut send, _recv)) = conn.open_bi().await {
                    let _ = send.write_all(b"E after the restart").await;
                    let _ = send.finish().await;
                }
                say(format!("CLOSED {}", closed_text(&conn.closed().await)));
            }
            other => return Err(format!("unknown action {}", other)),
        }
        Ok(())
    }
    .await;
    if let Err(e) = result {
        fail(e);
    }
    endpoint.wait_idle().await;
}

fn main() {
    let o = parse_args();
    // --threads 1: tokio's current-thread runtime, which dials sequentially a little quicker than two workers.
    let mut builder = if o.threads == 1 {
        tokio::runtime::Builder::new_current_thread()
    } else {
        let mut b = tokio::runtime::Builder::new_multi_thread();
        b.worker_threads(std::cmp::max(o.threads, 1));
        b
    };
    let rt = builder
        .enable_all()
        .build()
        .unwrap_or_else(|e| fail(format!("runtime: {}", e)));
    if o.mode == "server" {
        rt.block_on(run_server(o));
    } else {
        rt.block_on(run_client(o));
    }
}

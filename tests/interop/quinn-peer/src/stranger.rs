// A stranger to a node, staged with quinn: client actions whose socket drops some of what it sends or sends
// junk beside its connections, and a churn of fresh keys. The test drives each through stdin lines.
//
//   gaps C S BYTES   C connections (one key), then every other datagram sent is dropped and each connection
//                    writes S streams of BYTES to the discarding sink, never finished: what arrives lies
//                    beyond gaps. Prints "GAPS C S" once writing, "CLOSED <how> <code> <reason>" for each
//                    connection that ends; on "end" on stdin stops dropping, resets the streams, echoes a
//                    stream on each connection left and closes it, prints "ENDED".
//   junk C N LEN     C connections (one key), each with a stream echoed; then a handshake of which only the
//                    first datagram leaves ("STALLED <bytes out> <bytes back>" once the node has answered it);
//                    then N datagrams of LEN random bytes (short header, ids the node never issued) from the
//                    same socket ("JUNK N"), and a stream echoed on each connection again ("ECHOED C"). On
//                    "count" on stdin, "AMPLIFY <bytes back> <bytes out>": what the node sent the stalled
//                    handshake for what it had of it. Ends (its connections closed) when stdin closes.
//   churn N          N dials one after another from one socket, each with a fresh key, one stream echoed and a
//                    close: "CHURNED <key>" for each, then "CHURN N".

use std::fmt;
use std::io::IoSliceMut;
use std::net::{SocketAddr, UdpSocket};
use std::sync::atomic::{AtomicBool, AtomicU64, Ordering};
use std::sync::{Arc, Mutex};
use std::task::{Context, Poll};
use std::time::{Duration, Instant};

use quinn::{AsyncUdpSocket, Runtime, Transmit, VarInt};
use quinn_udp::{RecvMeta, UdpState};
use ring::rand::SecureRandom;
use ring::signature::KeyPair;

use super::{
    certified_key, client_config, client_endpoint, closed_text, dial, endpoint_config, fail, hex, keypair, say, Options,
};

pub const ACTIONS: [&str; 3] = ["gaps", "junk", "churn"];

// Each dial, stream and wait is bounded: a node that makes a dial wait still answers within this.
const LIMIT: Duration = Duration::from_secs(60);

// What the socket lets out, and what it counts of the stalled handshake.
#[derive(Default)]
struct Filter {
    drop_every_other: AtomicBool,
    sent: AtomicU64,
    stall: Mutex<Stall>,
}

#[derive(Default)]
struct Stall {
    armed: bool,
    ours: Option<Vec<u8>>,   // the handshake's id (of the dialer's), as its first Initial named it
    theirs: Option<Vec<u8>>, // the node's id for it, from its first answer
    out: u64,
    back: u64,
}

// The destination id of a datagram (a short header's as long as `len`); with a long header, its source id too.
fn ids(d: &[u8], len: usize) -> Option<(&[u8], Option<&[u8]>)> {
    if d.is_empty() {
        return None;
    }
    if d[0] & 0x80 == 0 {
        return d.get(1..1 + len).map(|dcid| (dcid, None));
    }
    let dlen = *d.get(5)? as usize;
    let dcid = d.get(6..6 + dlen)?;
    let slen = *d.get(6 + dlen)? as usize;
    let scid = d.get(7 + dlen..7 + dlen + slen)?;
    Some((dcid, Some(scid)))
}

impl Filter {
    // Whether a datagram leaves.
    fn lets_out(&self, d: &[u8]) -> bool {
        {
            let mut s = self.stall.lock().unwrap();
            if s.armed {
                match &s.ours {
                    None => {
                        if let Some((_, Some(scid))) = ids(d, 0) {
                            s.ours = Some(scid.to_vec());
                            s.out += d.len() as u64;
                            return true;
                        }
                    }
                    Some(ours) => {
                        let theirs_len = s.theirs.as_ref().map(|t| t.len()).unwrap_or(0);
                        let of_stall = match ids(d, theirs_len) {
                            Some((_, Some(scid))) => scid == &ours[..],
                            Some((dcid, None)) => s.theirs.as_deref() == Some(dcid),
                            None => false,
                        };
                        if of_stall {
                            return false;
                        }
                    }
                }
            }
        }
        !(self.drop_every_other.load(Ordering::Relaxed) && self.sent.fetch_add(1, Ordering::Relaxed) % 2 == 0)
    }

    fn came_in(&self, d: &[u8]) {
        let mut s = self.stall.lock().unwrap();
        let ours = match &s.ours {
            Some(o) => o.clone(),
            None => return,
        };
        if let Some((dcid, scid)) = ids(d, ours.len()) {
            if dcid == &ours[..] {
                s.back += d.len() as u64;
                if s.theirs.is_none() {
                    s.theirs = scid.map(|x| x.to_vec());
                }
            }
        }
    }
}

// The runtime's socket, with the filter between it and quinn.
struct Filtered {
    inner: Box<dyn AsyncUdpSocket>,
    filter: Arc<Filter>,
}

impl fmt::Debug for Filtered {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("Filtered")
    }
}

impl AsyncUdpSocket for Filtered {
    fn poll_send(
        &mut self,
        state: &UdpState,
        cx: &mut Context,
        transmits: &[Transmit],
    ) -> Poll<Result<usize, std::io::Error>> {
        let mut done = 0;
        for t in transmits {
            let step = t.segment_size.unwrap_or(t.contents.len()).max(1);
            let kept: Vec<Transmit> = t
                .contents
                .chunks(step)
                .filter(|d| self.filter.lets_out(d))
                .map(|d| Transmit {
                    destination: t.destination,
                    ecn: t.ecn,
                    contents: d.to_vec(),
                    segment_size: None,
                    src_ip: t.src_ip,
                })
                .collect();
            if !kept.is_empty() {
                // A datagram the kernel did not take is as lost as one dropped here.
                match self.inner.poll_send(state, cx, &kept) {
                    Poll::Ready(Ok(_)) => {}
                    Poll::Ready(Err(e)) if done == 0 => return Poll::Ready(Err(e)),
                    Poll::Pending if done == 0 => return Poll::Pending,
                    _ => return Poll::Ready(Ok(done)),
                }
            }
            done += 1;
        }
        Poll::Ready(Ok(done))
    }

    fn poll_recv(
        &self,
        cx: &mut Context,
        bufs: &mut [IoSliceMut<'_>],
        meta: &mut [RecvMeta],
    ) -> Poll<std::io::Result<usize>> {
        let r = self.inner.poll_recv(cx, bufs, meta);
        if let Poll::Ready(Ok(n)) = &r {
            for (buf, m) in bufs.iter().zip(meta.iter()).take(*n) {
                for d in buf[..m.len].chunks(m.stride.max(1)) {
                    self.filter.came_in(d);
                }
            }
        }
        r
    }

    fn local_addr(&self) -> std::io::Result<SocketAddr> {
        self.inner.local_addr()
    }
}

// A client endpoint on a filtered socket, and the same socket for junk.
fn filtered_endpoint(o: &Options) -> (quinn::Endpoint, Arc<Filter>, UdpSocket) {
    let socket = UdpSocket::bind("127.0.0.1:0").unwrap_or_else(|e| fail(format!("bind: {}", e)));
    let junk = socket.try_clone().unwrap_or_else(|e| fail(format!("clone: {}", e)));
    let inner = quinn::TokioRuntime
        .wrap_udp_socket(socket)
        .unwrap_or_else(|e| fail(format!("socket: {}", e)));
    let filter = Arc::new(Filter::default());
    let socket = Filtered {
        inner,
        filter: filter.clone(),
    };
    let endpoint = quinn::Endpoint::new_with_abstract_socket(endpoint_config(o), None, socket, quinn::TokioRuntime)
        .unwrap_or_else(|e| fail(format!("endpoint: {}", e)));
    (endpoint, filter, junk)
}

async fn bounded<T, F: std::future::Future<Output = Result<T, String>>>(what: &str, f: F) -> Result<T, String> {
    tokio::time::timeout(LIMIT, f)
        .await
        .map_err(|_| format!("{} took over {:?}", what, LIMIT))?
}

async fn echo(conn: &quinn::Connection, body: &str) -> Result<(), String> {
    bounded("an echo", async {
        let (mut send, recv) = conn.open_bi().await.map_err(|e| format!("open: {}", e))?;
        send.write_all(format!("E{}", body).as_bytes())
            .await
            .map_err(|e| format!("write: {}", e))?;
        send.finish().await.map_err(|e| format!("finish: {}", e))?;
        let back = recv.read_to_end(1 << 16).await.map_err(|e| format!("read: {}", e))?;
        if back != body.as_bytes() {
            return Err(format!("the echo came back as {:?}", String::from_utf8_lossy(&back)));
        }
        Ok(())
    })
    .await
}

// Stdin's lines, as they come.
fn stdin_lines() -> tokio::sync::mpsc::UnboundedReceiver<String> {
    let (tx, rx) = tokio::sync::mpsc::unbounded_channel();
    std::thread::spawn(move || {
        let mut line = String::new();
        while std::io::stdin().read_line(&mut line).map(|n| n > 0).unwrap_or(false) {
            if tx.send(line.trim().to_string()).is_err() {
                break;
            }
            line.clear();
        }
    });
    rx
}

async fn wait_for(lines: &mut tokio::sync::mpsc::UnboundedReceiver<String>, want: &str) {
    while let Some(l) = lines.recv().await {
        if l == want {
            return;
        }
    }
}

async fn connections(o: &Options, endpoint: &quinn::Endpoint, n: u64) -> Result<Vec<quinn::Connection>, String> {
    let config = client_config(o, certified_key(&o.seed, None, None));
    let to = o.connect.unwrap_or_else(|| fail("client needs --connect".into()));
    let mut conns = Vec::new();
    for _ in 0..n {
        conns.push(bounded("a dial", dial(endpoint, &config, to)).await?);
    }
    Ok(conns)
}

fn close_all(conns: &[quinn::Connection]) {
    for c in conns {
        c.close(VarInt::from_u32(0), b"done");
    }
}

async fn gaps(o: &Options, c: u64, s: u64, bytes: u64) -> Result<(), String> {
    let (endpoint, filter, _junk) = filtered_endpoint(o);
    let mut lines = stdin_lines();
    let conns = connections(o, &endpoint, c).await?;
    let (stop_tx, stop_rx) = tokio::sync::watch::channel(false);
    filter.drop_every_other.store(true, Ordering::Relaxed);
    for conn in &conns {
        let watch = conn.clone();
        tokio::spawn(async move { say(format!("CLOSED {}", closed_text(&watch.closed().await))) });
        for _ in 0..s {
            let conn = conn.clone();
            let mut stop = stop_rx.clone();
            tokio::spawn(async move {
                let (mut send, _recv) = match conn.open_bi().await {
                    Ok(pair) => pair,
                    Err(_) => return,
                };
                let buf = vec![0u8; 1 << 16];
                let mut head: &[u8] = b"D";
                let mut sent = 0u64;
                // Never finished: the node holds what came beyond the gaps until the stream is reset.
                loop {
                    let k = std::cmp::min(bytes - sent, buf.len() as u64) as usize;
                    let chunk = if head.is_empty() { &buf[..k] } else { head };
                    let more = !head.is_empty() || sent < bytes;
                    let stopped = tokio::select! {
                        r = send.write_all(chunk), if more => match r {
                            Ok(()) => false,
                            Err(_) => return,
                        },
                        _ = stop.changed() => true,
                    };
                    if stopped {
                        break;
                    }
                    if head.is_empty() {
                        sent += k as u64;
                    } else {
                        head = &[];
                    }
                }
                let _ = send.reset(VarInt::from_u32(0));
            });
        }
    }
    say(format!("GAPS {} {}", c, s));
    wait_for(&mut lines, "end").await;
    // Loss stops and the streams are reset, so quinn's close is not held behind data it still has to send.
    filter.drop_every_other.store(false, Ordering::Relaxed);
    let _ = stop_tx.send(true);
    for conn in &conns {
        if conn.close_reason().is_none() {
            let _ = echo(conn, "at the end").await;
        }
    }
    close_all(&conns);
    let _ = tokio::time::timeout(LIMIT, endpoint.wait_idle()).await;
    say("ENDED".into());
    Ok(())
}

async fn junk(o: &Options, c: u64, n: u64, len: u64) -> Result<(), String> {
    let (endpoint, filter, socket) = filtered_endpoint(o);
    let mut lines = stdin_lines();
    let to = o.connect.unwrap_or_else(|| fail("client needs --connect".into()));
    let conns = connections(o, &endpoint, c).await?;
    for (i, conn) in conns.iter().enumerate() {
        echo(conn, &format!("before the junk {}", i)).await?;
    }
    filter.stall.lock().unwrap().armed = true;
    let config = client_config(o, certified_key(&o.seed, None, None));
    let stalled = endpoint
        .connect_with(config, to, "kiv")
        .map_err(|e| format!("connect: {}", e))?;
    tokio::spawn(async move {
        let _ = stalled.await;
    });
    // Until the node has answered the handshake it has one datagram of.
    let start = Instant::now();
    while filter.stall.lock().unwrap().back == 0 {
        if start.elapsed() > LIMIT {
            return Err("the node never answered the stalled handshake".into());
        }
        tokio::time::sleep(Duration::from_millis(5)).await;
    }
    {
        let s = filter.stall.lock().unwrap();
        say(format!("STALLED {} {}", s.out, s.back));
    }
    let random = ring::rand::SystemRandom::new();
    let mut d = vec![0u8; len as usize];
    for _ in 0..n {
        random.fill(&mut d).map_err(|_| "no randomness".to_string())?;
        d[0] = 0x40 | (d[0] & 0x3f);
        // The socket is non-blocking (the runtime's): a full buffer is waited out, bounded.
        let start = Instant::now();
        while let Err(e) = socket.send_to(&d, to) {
            if e.kind() != std::io::ErrorKind::WouldBlock || start.elapsed() > LIMIT {
                return Err(format!("junk: {}", e));
            }
            tokio::task::yield_now().await;
        }
    }
    say(format!("JUNK {}", n));
    for (i, conn) in conns.iter().enumerate() {
        echo(conn, &format!("after the junk {}", i)).await?;
    }
    say(format!("ECHOED {}", c));
    wait_for(&mut lines, "count").await;
    {
        let s = filter.stall.lock().unwrap();
        say(format!("AMPLIFY {} {}", s.back, s.out));
    }
    while lines.recv().await.is_some() {}
    close_all(&conns);
    let _ = tokio::time::timeout(Duration::from_secs(5), endpoint.wait_idle()).await;
    Ok(())
}

async fn churn(o: &Options, n: u64) -> Result<(), String> {
    let to = o.connect.unwrap_or_else(|| fail("client needs --connect".into()));
    let (endpoint, _) = client_endpoint(o);
    let random = ring::rand::SystemRandom::new();
    for i in 0..n {
        let mut seed = [0u8; 32];
        random.fill(&mut seed).map_err(|_| "no randomness".to_string())?;
        let config = client_config(o, certified_key(&seed, None, None));
        let conn = bounded("a dial", dial(&endpoint, &config, to))
            .await
            .map_err(|e| format!("dial {}: {}", i, e))?;
        echo(&conn, &format!("churn {} of {}", i, n)).await?;
        conn.close(VarInt::from_u32(0), b"done");
        say(format!("CHURNED {}", hex(keypair(&seed).public_key().as_ref())));
    }
    let _ = tokio::time::timeout(LIMIT, endpoint.wait_idle()).await;
    say(format!("CHURN {}", n));
    Ok(())
}

pub async fn run(o: Options) {
    let arg = |i: usize| -> u64 {
        o.action
            .get(i)
            .and_then(|t| t.parse().ok())
            .unwrap_or_else(|| fail(format!("{} needs numbers", o.action[0])))
    };
    let result = match o.action[0].as_str() {
        "gaps" => gaps(&o, arg(1), arg(2), arg(3)).await,
        "junk" => junk(&o, arg(1), arg(2), arg(3)).await,
        _ => churn(&o, arg(1)).await,
    };
    if let Err(e) = result {
        fail(e);
    }
}

// A scripted front for the service double: the program talks to it as to the service; it passes
// every request and the signaling WebSocket on to the double, except the account requests the
// test scripts. A script answers one request ("METHOD path" below /api/v1/, without the query)
// and may hold it until the test lets it go.
import http from 'node:http';
import net from 'node:net';

export async function iniciarFrente(portaDoServico) {
  const roteiros = new Map();  // "METHOD path" → [{status, cabecalhos, corpo, segurar}]
  const contagem = new Map();
  const esperas = [];
  const anotar = (chave) => {
    contagem.set(chave, (contagem.get(chave) ?? 0) + 1);
    for (const e of esperas.splice(0)) if (!e()) esperas.push(e);
  };
  const servidor = http.createServer(async (req, res) => {
    const caminho = req.url.split('?')[0];
    const chave = `${req.method} ${caminho.replace(/^\/api\/v1\//, '')}`;
    const fila = caminho.startsWith('/api/v1/') ? roteiros.get(chave) : undefined;
    const roteiro = fila?.shift();
    anotar(chave);
    if (roteiro) {
      req.resume();
      if (roteiro.segurar) await roteiro.segurar;
      const corpo = Buffer.from(roteiro.corpo ?? '');
      res.writeHead(roteiro.status, { 'content-type': 'application/json', 'content-length': corpo.length, ...roteiro.cabecalhos });
      res.end(corpo);
      return;
    }
    const repasse = http.request({ host: '127.0.0.1', port: portaDoServico, method: req.method, path: req.url, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    repasse.on('error', () => res.destroy());
    req.pipe(repasse);
  });
  // The signaling WebSocket: the upgrade request as it came, then bytes both ways.
  // Sockets handed over by an upgrade are no longer the server's: closing it neither ends nor
  // waits less for them, so they are kept here and ended with the front.
  const repassados = new Set();
  servidor.on('upgrade', (req, socket, cabeca) => {
    repassados.add(socket);
    const outro = net.connect(portaDoServico, '127.0.0.1', () => {
      const linhas = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) linhas.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      outro.write(`${linhas.join('\r\n')}\r\n\r\n`);
      outro.write(cabeca);
      outro.pipe(socket);
      socket.pipe(outro);
    });
    const fim = () => {
      repassados.delete(socket);
      outro.destroy();
      socket.destroy();
    };
    outro.on('error', fim);
    socket.on('error', fim);
    outro.on('close', fim);
    socket.on('close', fim);
  });
  await new Promise((resolve) => servidor.listen(0, '127.0.0.1', resolve));
  return {
    porta: servidor.address().port,
    // The next request of `chave` gets this answer; with `segurar` (a promise) it waits for it.
    roteiro(chave, { status = 200, cabecalhos = {}, corpo = '', segurar } = {}) {
      if (!roteiros.has(chave)) roteiros.set(chave, []);
      roteiros.get(chave).push({ status, cabecalhos, corpo, segurar });
    },
    contagem: (chave) => contagem.get(chave) ?? 0,
    // Resolves once `n` requests of `chave` arrived in all (bounded).
    esperar(chave, n, ms) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${chave}: ${contagem.get(chave) ?? 0} de ${n} pedidos`)), ms);
        const feito = () => {
          if ((contagem.get(chave) ?? 0) < n) return false;
          clearTimeout(timer);
          resolve();
          return true;
        };
        if (!feito()) esperas.push(feito);
      });
    },
    fechar: () => new Promise((resolve) => {
      servidor.close(resolve);
      servidor.closeAllConnections?.();
      for (const socket of repassados) socket.destroy();
    }),
  };
}

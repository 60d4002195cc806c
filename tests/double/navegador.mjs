// A stand-in for Chromium in the tests that start the program: instead of opening a window it
// writes the address the window is sent to, for the test to open. It speaks the browser's side of
// the DevTools pipe (`--remote-debugging-pipe`: NUL-terminated JSON, commands in on descriptor 3,
// answers and events out on descriptor 4) as far as the program uses it: every command gets an
// empty result, Target.setDiscoverTargets also announces one page target showing the `--app=`
// address, Target.attachToTarget gives a session, and the address of each Page.navigate is
// appended to the `--urls` file (one a line). It lives, as a browser does, until the program
// closes the connection or ends it; with `--sai`, once it has written the address (a browser that
// hands its window to the one already running ends at once). `--argv` records the command line
// the program gave it (one argument a line).
//
//   node navegador.mjs --urls ARQUIVO [--argv ARQUIVO] [--sai] -- <the browser's arguments>
//
// Imported, it gives `comandoDoNavegador`: the shell command that runs it, for a "chromium"
// script first on PATH.
import { appendFileSync, writeFileSync } from 'node:fs';
import { Socket } from 'node:net';
import { fileURLToPath } from 'node:url';

const aqui = fileURLToPath(import.meta.url);

// `urls`, `argv`: the files above; `sai`: end once the address is written.
export function comandoDoNavegador({ urls, argv, sai = false }) {
  return `exec '${process.execPath}' '${aqui}' --urls '${urls}'${argv ? ` --argv '${argv}'` : ''}`
    + `${sai ? ' --sai' : ''} -- "$@"`;
}

function substituir() {
  const fim = process.argv.indexOf('--');
  const proprios = process.argv.slice(2, fim);
  const argumentos = process.argv.slice(fim + 1);
  const opcao = (nome) => {
    const i = proprios.indexOf(nome);
    return i >= 0 ? proprios[i + 1] : undefined;
  };
  const urls = opcao('--urls');
  const sai = proprios.includes('--sai');
  if (opcao('--argv')) writeFileSync(opcao('--argv'), argumentos.map((a) => `${a}\n`).join(''));
  if (!argumentos.includes('--remote-debugging-pipe')) {
    process.stderr.write('navegador substituto: sem --remote-debugging-pipe\n');
    process.exit(1);
  }
  const inicial = argumentos.find((a) => a.startsWith('--app='))?.slice('--app='.length) ?? '';
  // Descriptors 3 and 4 may be one socket: set non-blocking through one, the other must not
  // write synchronously.
  const entrada = new Socket({ fd: 3, readable: true, writable: false });
  const saida = new Socket({ fd: 4, readable: false, writable: true });
  const escrever = (m, depois) => saida.write(`${JSON.stringify(m)}\0`, depois);
  let resto = '';
  entrada.on('data', (d) => {
    resto += d.toString('utf8');
    for (let i; (i = resto.indexOf('\0')) >= 0;) {
      const comando = JSON.parse(resto.slice(0, i));
      resto = resto.slice(i + 1);
      let resultado = {};
      let depois;
      if (comando.method === 'Target.attachToTarget') {
        resultado = { sessionId: `sessao-${comando.params.targetId}` };
      } else if (comando.method === 'Page.navigate') {
        appendFileSync(urls, `${comando.params.url}\n`);
        resultado = { frameId: 'pagina', loaderId: 'carga' };
        if (sai) depois = () => process.exit(0);
      }
      escrever({ id: comando.id, result: resultado, ...(comando.sessionId ? { sessionId: comando.sessionId } : {}) },
        depois);
      if (comando.method === 'Target.setDiscoverTargets' && comando.params?.discover) {
        escrever({
          method: 'Target.targetCreated',
          params: { targetInfo: { targetId: 'pagina', type: 'page', title: '', url: inicial, attached: false } },
        });
      }
    }
  });
  // The program's end closes the connection; a browser then ends itself.
  entrada.on('end', () => process.exit(0));
  entrada.on('error', () => process.exit(0));
  saida.on('error', () => process.exit(0));
}

if (process.argv[1] === aqui) substituir();

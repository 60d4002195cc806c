// Entry of the main page: joins the bridge, picks the session backend (the program's, or the
// demonstration backend when the page runs outside the program or with `mock=1`) and starts the
// application root. A page on the demonstration backends with a `tela` parameter plays that named
// scenario right after start-up; its parameters are written back into the address first, so that
// every backend made later reads the same ones and a reload repeats the scenario.
import { conectar, listen } from './core.js';
import { obterBackend, usarMock } from './backend/fabrica.js';
import { AppRoot } from './telas/app_root.js';
import { FileLogDialog, FileLogView } from './arquivos/transferencias.js';
import { abrirSobre } from './telas/sobre.js';

async function iniciar() {
  const raiz = document.getElementById('app');
  if (!raiz) return;
  // Heard before the bridge is joined: the program sends it as soon as this page connects when the
  // tray asked for it while the window was closed.
  listen('ox:abrir-sobre', () => abrirSobre());
  conectar();
  let parametros = new URLSearchParams(location.search);
  const tela = parametros.get('tela');
  let cenarios = null;
  if (tela && (await usarMock(parametros))) {
    cenarios = await import('./demo/cenarios.js');
    parametros = cenarios.parametrosDoCenario(tela, parametros);
    history.replaceState(history.state, '', `${location.pathname}?${parametros}${location.hash}`);
    await import('./backend/sessao_mock.js');
  }
  const backend = await obterBackend('sessao', parametros);
  const arquivos = await obterBackend('arquivos', parametros);
  const atualizacao = await obterBackend('atualizacao', parametros);
  window.addEventListener('ox:abrir-sobre', () => abrirSobre());
  const app = new AppRoot(raiz, backend, {
    arquivos,
    atualizacao,
    abrirSobre: () => abrirSobre(),
    abrirRegistroArquivos: () => FileLogDialog(),
    criarRegistroArquivos: () => new FileLogView(),
  });
  await app.iniciar();
  if (cenarios) await cenarios.aplicarCenario(tela, app);
}

iniciar();

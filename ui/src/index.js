// Entry of the main page: joins the bridge, picks the session backend (the program's, or the
// demonstration backend when the page runs outside the program or with `mock=1`) and starts the
// application root.
import { conectar } from './core.js';
import { criarBackendSessao } from './backend/sessao.js';
import { AppRoot } from './telas/app_root.js';
import { backendArquivos } from './arquivos/backend.js';
import { FileLogDialog, FileLogView } from './arquivos/transferencias.js';

async function iniciar() {
  const raiz = document.getElementById('app');
  if (!raiz) return;
  conectar();
  const backend = await criarBackendSessao();
  const arquivos = await backendArquivos();
  const app = new AppRoot(raiz, backend, {
    arquivos,
    abrirRegistroArquivos: () => FileLogDialog(),
    criarRegistroArquivos: () => new FileLogView(),
  });
  await app.iniciar();
}

iniciar();

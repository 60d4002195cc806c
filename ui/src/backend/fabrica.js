// The page's backends, the screens' one way to each side of the program: one backend of each kind
// per page, made on first use. Each kind has the program's variant (over the bridge) and a
// demonstration variant that plays the same part inside the page; the demonstration one serves
// with `mock=1` in the page's address or when no bridge answered, and is loaded only then.
//
// A backend is made from the parameters its first request gives, or else from the page's address
// as it stands at that moment; later requests get the same backend whatever they pass. A page that
// rewrites its address (the demonstration scenarios do) does so before it asks for any backend.
import { emShell } from '../core.js';
import { BackendIpc } from './sessao.js';
import { AtualizacaoIpc } from './atualizacao.js';
import { FilesBackendIpc } from '../arquivos/backend.js';
import { AccountBackendIpc } from '../conta/backend.js';
import { RecordingBackendIpc } from '../gravacao/backend.js';

// Kind -> [the program's variant, the demonstration variant made from the parameters].
const VARIANTES = {
  sessao: [() => new BackendIpc(), async (p) => new (await import('./sessao_mock.js')).BackendMock(p)],
  arquivos: [() => new FilesBackendIpc(), async (p) => new (await import('../arquivos/backend_mock.js')).FilesBackendMock(p)],
  conta: [() => new AccountBackendIpc(), async (p) => new (await import('../conta/backend_mock.js')).AccountBackendMock(p)],
  gravacao: [() => new RecordingBackendIpc(), async (p) => new (await import('../gravacao/backend_mock.js')).RecordingBackendMock(p)],
  atualizacao: [() => new AtualizacaoIpc(), async (p) => new (await import('./atualizacao_mock.js')).AtualizacaoMock(p)],
};

// Whether the page should run on the demonstration backends: `mock=1`, or no bridge answered.
export async function usarMock(parametros = new URLSearchParams(location.search)) {
  if (parametros.get('mock') === '1') return true;
  return !(await emShell());
}

const pedidos = new Map();  // kind -> Promise of its backend
const prontos = new Map();  // kind -> its backend, once made

// The page's backend of kind `tipo` ("sessao", "arquivos", "conta", "gravacao" or "atualizacao").
export function obterBackend(tipo, parametros) {
  const variantes = VARIANTES[tipo];
  if (!variantes) throw new Error(`backend desconhecido: ${tipo}`);
  if (!pedidos.has(tipo)) {
    pedidos.set(tipo, (async () => {
      const p = parametros ?? new URLSearchParams(location.search);
      const [ipc, demonstracao] = variantes;
      const b = (await usarMock(p)) ? await demonstracao(p) : ipc();
      prontos.set(tipo, b);
      return b;
    })());
  }
  return pedidos.get(tipo);
}

// The backend of kind `tipo` once made, for code that runs after the page waited for it at start.
export function backendPronto(tipo) {
  const b = prontos.get(tipo);
  if (!b) throw new Error(`backend ${tipo} ainda não criado`);
  return b;
}

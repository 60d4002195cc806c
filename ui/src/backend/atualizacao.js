// The update backend: the update notice and dialog's one way to the program's updater. The IPC
// variant maps `observar`, `falha`, `verificar`, `baixar` and `instalar` to the program's events
// and commands; the
// demonstration variant (atualizacao_mock.js) plays the same roles inside the page. The page gets
// its one update backend from fabrica.js.
import { emShell, invoke, listen } from '../core.js';

export class AtualizacaoIpc {
  constructor() {
    this.tipo = 'ipc';
  }

  // The event first, then the pending update, so an update found in between is not missed.
  observar(f) {
    try {
      const fim = listen('ox:atualizacao', f);
      let ativo = true;
      fim.pronto
        .then(() => emShell())
        .then((dentro) => (dentro && ativo ? invoke('ox_atualizacao_pendente') : null))
        .then((u) => {
          if (u && ativo) f(u);
        }, () => {});
      return () => {
        ativo = false;
        fim();
      };
    } catch {
      return () => {};
    }
  }

  // The install that did not start, when this run of the program is the one to tell of it:
  // {versao, versaoAtual}, or null.
  async falha() {
    if (!(await emShell())) return null;
    return invoke('ox_atualizacao_falha');
  }

  // A check the person asked for: the pending update record, or null.
  verificar() {
    return invoke('ox_atualizacao_verificar');
  }

  async baixar(aoProgresso) {
    const fim = listen('ox:atualizacao-progresso', aoProgresso);
    try {
      await fim.pronto;
      await invoke('ox_atualizacao_baixar');
    } finally {
      fim();
    }
  }

  instalar() {
    return invoke('ox_atualizacao_instalar');
  }
}

// The recording's one way to the program: `RecordingBackendIpc` maps each operation to one
// recording command (the chunks go as raw bodies with the recording id in the `x-ox-gravacao`
// header); `RecordingBackendMock` (backend_mock.js) answers the same inside the page for the
// demonstration mode. The page gets its one recording backend from fabrica.js.
import { invoke, invokeBinario } from '../core.js';

export class RecordingBackendIpc {
  constructor() {
    this.tipo = 'ipc';
  }

  armarMicrofone() { return invoke('ox_gravacao_armar_microfone'); }
  // {sessionId, parceiro, dataHora, extensao} -> the recording id.
  iniciar(args) { return invoke('ox_gravacao_iniciar', args); }
  bloco(id, bytes) { return invokeBinario('ox_gravacao_bloco', bytes, { 'x-ox-gravacao': String(id) }); }
  // -> the saved file's name inside the recordings folder.
  finalizar(id) { return invoke('ox_gravacao_finalizar', { id }); }
  descartar(id) { return invoke('ox_gravacao_descartar', { id }); }
  mostrar(nome) { return invoke('ox_gravacao_mostrar', { nome }); }
}

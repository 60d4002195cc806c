// The session toolbar's recording button: starts and stops one `SessionRecorder` at a time, shows
// idle, recording (pulsing dot and elapsed time) and stopping, and reports each outcome as a
// notice: started without sound, could not start, stopped by a failure, nothing recorded, saved
// (with "Abrir pasta"). Once the session ends it stays disabled; a recording still running is
// finished in the background so that the session can end at once.
import { definirTexto, h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { Toast } from '../kit/toast.js';
import { formatarRelogio, t } from '../textos.js';
import { obterBackend } from '../backend/fabrica.js';
import { SessionRecorder } from './gravador.js';

const ERROS_INICIO = new Set(['disco_cheio', 'sem_pasta']);
const ERROS_PARADA = new Set(['disco_cheio', 'lento', 'sem_pasta']);

export class RecordingButton {
  // `avisar(bool)` tells the host; `anunciar(texto)` writes to the screen's live region;
  // `cursor()` gives the cursor overlay for a recorded frame, or null.
  constructor(sessionId, parceiro, avisar, anunciar, cursor) {
    this.sessionId = sessionId;
    this.parceiro = parceiro;
    this.avisar = avisar;
    this.anunciar = anunciar;
    this.cursor = cursor;
    this.gravador = null;
    this.video = null;
    this.inicio = 0;
    this.timer = null;
    this.ocupado = false;
    this.parando = false;
    this.fim = false;
    this.backend = obterBackend('gravacao');
    this.backend.catch(() => {});
    this.aoFimVideo = () => this.avaliar();
    this.botao = h('button', { type: 'button', class: 'btn btn-ghost btn-sm sessao-gravar', onclick: () => this.clicar() });
    this.botoes = [this.botao];
    this.mostrar('parado');
    this.avaliar();
  }

  habilitar(stream) {
    this.video?.removeEventListener('ended', this.aoFimVideo);
    this.video = stream?.getVideoTracks?.()[0] ?? null;
    this.video?.addEventListener('ended', this.aoFimVideo);
    this.avaliar();
  }

  avaliar() {
    const vivo = this.video?.readyState === 'live';
    this.botao.disabled = this.fim || this.ocupado || this.parando || !(vivo || this.gravador?.ativo);
  }

  mostrar(estado) {
    const b = this.botao;
    clearInterval(this.timer);
    this.timer = null;
    b.classList.toggle('gravando', estado === 'gravando');
    b.dataset.estado = estado;
    if (estado === 'parando') {
      substituir(b, icone('carregando', { tamanho: 14, girando: true }));
      b.setAttribute('aria-busy', 'true');
      b.setAttribute('aria-pressed', 'false');
      b.disabled = true;
      return;
    }
    b.removeAttribute('aria-busy');
    if (estado === 'gravando') {
      this.tempo = h('span', { class: 'sessao-gravacao-tempo' });
      substituir(b, h('span', { class: 'sessao-gravacao-ponto', 'aria-hidden': 'true' }), this.tempo);
      b.setAttribute('aria-pressed', 'true');
      this.relogio();
      this.timer = setInterval(() => this.relogio(), 1000);
      return;
    }
    substituir(b, h('span', { class: 'sessao-gravar-bolinha', 'aria-hidden': 'true' }));
    b.setAttribute('aria-pressed', 'false');
    b.setAttribute('aria-label', t('sessao.gravacao.gravar'));
    b.title = t('sessao.gravacao.gravar.dica');
  }

  relogio() {
    const tempo = formatarRelogio(Date.now() - this.inicio);
    definirTexto(this.tempo, tempo);
    const rotulo = t('sessao.gravacao.parar', { tempo });
    this.botao.setAttribute('aria-label', rotulo);
    this.botao.title = rotulo;
  }

  async clicar() {
    if (this.ocupado || this.parando || this.fim) return;
    this.ocupado = true;
    this.avaliar();
    try {
      if (this.gravador) await this.pararPorClique();
      else await this.comecar();
    } finally {
      this.ocupado = false;
      this.avaliar();
    }
  }

  async comecar() {
    if (this.video?.readyState !== 'live') return;
    const backend = await this.backend;
    const g = new SessionRecorder({
      backend,
      sessionId: this.sessionId,
      parceiroId: this.parceiro?.id,
      video: this.video,
      cursor: this.cursor,
      avisar: this.avisar,
      aoParando: () => {
        if (this.gravador !== g) return;
        this.parando = true;
        this.mostrar('parando');
      },
      aoFalhar: (codigo, nome) => {
        if (this.gravador === g) {
          this.gravador = null;
          this.parando = false;
          this.mostrar('parado');
          this.avaliar();
        }
        if (!(this.fim && nome)) this.avisoParada(codigo);
        if (nome) this.avisoSalva(nome, backend);
      },
    });
    let r;
    try {
      r = await g.iniciar();
    } catch (codigo) {
      if (!this.fim) {
        const chave = ERROS_INICIO.has(codigo) ? codigo : 'outro';
        Toast('error', t('sessao.gravacao.erroInicio'), t(`sessao.gravacao.erroInicio.${chave}`), 0);
      }
      return;
    }
    if (this.fim) {
      g.parar();
      return;
    }
    this.gravador = g;
    this.inicio = Date.now();
    this.mostrar('gravando');
    this.anunciar?.(t('sessao.gravacao.anuncio.inicio'));
    if (r.semAudio) Toast('aviso', t('sessao.gravacao.semAudio'), t('sessao.gravacao.semAudio.msg'));
  }

  async pararPorClique() {
    const g = this.gravador;
    this.parando = true;
    this.mostrar('parando');
    const nome = await g.parar();
    if (this.gravador === g) this.gravador = null;
    this.parando = false;
    this.mostrar('parado');
    if (g.erro && (!this.fim || !nome)) this.avisoParada(g.erro);
    if (nome) this.avisoSalva(nome, g.o.backend);
  }

  avisoParada(codigo) {
    if (!codigo) return;
    if (codigo === 'vazia') {
      Toast('info', t('sessao.gravacao.vazia'), t('sessao.gravacao.vazia.msg'));
      return;
    }
    const chave = ERROS_PARADA.has(codigo) ? codigo : 'outro';
    Toast('error', t('sessao.gravacao.erro'), t(`sessao.gravacao.erro.${chave}`), 0);
  }

  avisoSalva(nome, backend) {
    Toast('success', t('sessao.gravacao.salva'), t('sessao.gravacao.salva.msg', { arquivo: nome }), undefined, {
      rotulo: t('sessao.gravacao.abrirPasta'),
      aoClicar: () => backend.mostrar(nome).catch(() => {}),
    });
  }

  // The session is ending: the button turns idle and disabled at once, and a running recording
  // is finished in the background. Returns without waiting for the file.
  parar() {
    this.fim = true;
    const g = this.gravador;
    if (g && !this.parando) {
      this.gravador = null;
      this.mostrar('parado');
      g.parar().then((nome) => {
        if (nome) this.avisoSalva(nome, g.o.backend);
        else if (g.erro) this.avisoParada(g.erro);
      });
    }
    this.avaliar();
  }

  destruir() {
    this.parar();
    clearInterval(this.timer);
    this.timer = null;
    this.video?.removeEventListener('ended', this.aoFimVideo);
  }
}
